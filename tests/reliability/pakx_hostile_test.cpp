// pakx as a process in hostile places: a signal while it works through a
// huge directory or waits for a FIFO's writer, standard output that is the
// archive, closed or full, a pipe as the archive, too little memory, and a
// sparse file that claims 2^31-1 entries.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libpak/pak_format.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAKX_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PAKX_UNDER_ASAN 1
#endif

struct Outcome {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code, or the signal that killed it
  double secondsAfterSignal = 0;
  std::string err;
};

class PakxHostile : public ::testing::Test {
 protected:
  // pakx with `args`, standard output to /dev/null; `sig` sent after
  // `delay` (0: none); `memory` > 0 caps its address space.
  Outcome Run(const std::vector<std::string>& args, int sig = 0, std::chrono::milliseconds delay = {},
              rlim_t memory = 0) {
    const std::string errPath = dir.File("err");
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open("/dev/null", O_WRONLY);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      if (memory > 0) {
        const rlimit limit{memory, memory};
        setrlimit(RLIMIT_AS, &limit);
      }
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      std::vector<char*> argv{const_cast<char*>(PAKX_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(PAKX_EXE, argv.data());
      _exit(127);
    }
    Outcome o;
    int status = 0;
    if (sig != 0) {
      // A loaded machine may take longer than `delay` to start pakx: count
      // the delay from when its handler is in place, not from the fork.
      WaitUntilCaught(pid, sig);
      std::this_thread::sleep_for(delay);
      kill(pid, sig);
    }
    const auto signalled = std::chrono::steady_clock::now();
    waitpid(pid, &status, 0);
    o.secondsAfterSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    const Bytes e = paktest::ReadFile(errPath);
    o.err.assign(e.begin(), e.end());
    return o;
  }
  // Waits (10 s at most) until `pid` runs pakx and catches `sig`, as its
  // /proc status tells; before exec it still has the test's dispositions.
  static void WaitUntilCaught(pid_t pid, int sig) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const fs::path exe = fs::canonical(PAKX_EXE);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (fs::read_symlink(proc + "/exe", ec) == exe) {
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("SigCgt:", 0) != 0) continue;
          if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u) return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "pakx did not start catching signal " << sig << " within 10 s";
  }
  // Runs a shell line (for redirections); exit code and standard error.
  Outcome Shell(const std::string& line) {
    const int status = std::system((line + " 2>'" + dir.File("err") + "'").c_str());
    Outcome o;
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : -1;
    const Bytes e = paktest::ReadFile(dir.File("err"));
    o.err.assign(e.begin(), e.end());
    return o;
  }
  // A sparse file: a header claiming `count` entries, zeros up to `size`.
  std::string Sparse(const std::string& name, int32_t count, uint64_t size) {
    const std::string path = dir.File(name);
    Bytes header(8, 0);
    std::copy_n("pak ", 4, header.begin());
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(count) >> (8 * i));
    paktest::WriteFile(path, header);
    fs::resize_file(path, size);
    return path;
  }

  paktest::TempDir dir;
};

// The huge directory of a sparse 64 GiB file would take many seconds to go
// through (and extract would plan millions of files); a FIFO without a
// writer blocks in open. Either way the signal
// ends pakx at once with 128+N.
TEST_F(PakxHostile, SignalsStopEveryCommandPromptly) {
  const std::string huge = Sparse("huge", INT32_MAX, uint64_t{64} << 30);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::vector<std::string> args;
    int sig;
  };
  const Row rows[] = {
      {{"list", huge}, SIGINT},
      {{"list", "--long", "--json", huge}, SIGQUIT},
      {{"check", huge}, SIGTERM},
      {{"check", huge}, SIGHUP},
      {{"extract", huge, "-o", dir.File("out")}, SIGINT},  // while it plans 33,554,431 files
      {{"list", fifo}, SIGHUP},
      {{"check", fifo}, SIGINT},
      {{"cat", fifo, "#0"}, SIGQUIT},
      {{"extract", fifo, "-o", dir.File("out")}, SIGTERM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + " signal " + std::to_string(r.sig));
    const Outcome o = Run(r.args, r.sig, std::chrono::milliseconds(400));
    EXPECT_TRUE(o.exited) << "killed by signal " << o.code;
    EXPECT_EQ(o.code, 128 + r.sig) << o.err;
    EXPECT_LT(o.secondsAfterSignal, 5.0);
    for (std::size_t at = 0; at < o.err.size(); at = o.err.find('\n', at) + 1) {
      EXPECT_EQ(o.err.compare(at, 6, "pakx: "), 0) << o.err;
      if (o.err.find('\n', at) == std::string::npos) break;
    }
    EXPECT_FALSE(fs::exists(dir.File("out"))) << "an output folder for nothing";
  }
}

// Standard output or error a pipe that nobody reads: pakx blocks in a write
// until a signal comes, then ends at once with 128+N (the write it was in
// comes back, and no later one waits for the reader).
TEST_F(PakxHostile, SignalsStopCommandsBlockedOnAFullPipe) {
  paktest::PakBuilder b;
  constexpr int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i)
    b.Add(paktest::EntrySpec{"bad" + std::to_string(i), {}, {}, 10, 0x7FFFFFF0});  // data past the end
  const std::string archive = dir.File("bad.pak");
  paktest::WriteFile(archive, b.Build());
  struct Row {
    std::vector<std::string> args;
    int stalled;  // 1 standard output, 2 standard error
    int sig;
  };
  const Row rows[] = {
      {{"list", archive}, 1, SIGINT},
      {{"list", "--json", archive}, 1, SIGTERM},
      {{"check", archive}, 1, SIGINT},
      {{"check", archive}, 1, SIGTERM},
      {{"extract", archive, "-o", dir.File("out")}, 2, SIGINT},  // 5,000 "bad entry" lines
      {{"extract", archive, "-o", dir.File("out")}, 2, SIGTERM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + " stalled " + std::to_string(r.stalled) + " signal " +
                 std::to_string(r.sig));
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int capacity = fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0) _exit(126);
      dup2(r.stalled == 1 ? pipeFds[1] : null, 1);
      dup2(r.stalled == 2 ? pipeFds[1] : null, 2);
      std::vector<char*> argv{const_cast<char*>(PAKX_EXE)};
      for (const std::string& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(PAKX_EXE, argv.data());
      _exit(127);
    }
    close(pipeFds[1]);
    WaitUntilCaught(pid, r.sig);
    // Until the pipe is (nearly: a line goes in whole or not at all) full
    // and nothing more has come for 200 ms.
    int queued = 0, before = -1;
    for (int k = 0; k < 100 && (queued < capacity - 512 || queued != before); ++k) {
      before = queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(ioctl(pipeFds[0], FIONREAD, &queued), 0);
    }
    EXPECT_GE(queued, capacity - 512) << "pakx never filled the pipe";
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "pakx ended without a reader";
    kill(pid, r.sig);
    pid_t ended = 0;
    for (int k = 0; k < 500 && ended == 0; ++k) {
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ADD_FAILURE() << "pakx still runs 5 s after the signal";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + r.sig);
    }
    close(pipeFds[0]);
    EXPECT_FALSE(fs::exists(dir.File("out"))) << "an output folder for nothing";
  }
}

// A hang-up or quit in the middle of replacing files: every file is old or
// whole, no temporary stays.
TEST_F(PakxHostile, HangUpAndQuitRemoveUnfinishedFiles) {
  paktest::PakBuilder b;
  constexpr int kEntries = 60000;
  for (int i = 0; i < kEntries; ++i) b.Add("f" + std::to_string(i), paktest::Pattern(64, static_cast<uint32_t>(i)));
  const std::string archive = dir.File("many");
  paktest::WriteFile(archive, b.Build());
  const std::string out = dir.File("out");
  ASSERT_EQ(Run({"extract", "-q", archive, "-o", out}).code, 0);
  for (const int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    // Files that are there are replaced through named temporaries.
    const Outcome o = Run({"extract", "-q", "--overwrite", archive, "-o", out}, sig, std::chrono::milliseconds(300));
    EXPECT_TRUE(o.exited) << "killed by signal " << o.code;
    EXPECT_EQ(o.code, 128 + sig) << o.err;
    EXPECT_LT(o.secondsAfterSignal, 5.0);
    std::size_t files = 0;
    for (const auto& f : fs::directory_iterator(out)) {
      ++files;
      const std::string name = f.path().filename().string();
      ASSERT_NE(name[0], '.') << "temporary left: " << name;
      EXPECT_EQ(fs::file_size(f.path()), 64u) << name;
    }
    EXPECT_EQ(files, static_cast<std::size_t>(kEntries));
  }
}

// Every command that writes to standard output refuses the archive itself
// there, by identity; a closed or full standard output is an error, never
// success or a misleading refusal; a pipe is no archive.
TEST_F(PakxHostile, StandardOutputAndPipes) {
  const Bytes bytes = paktest::PakBuilder().Add("a", paktest::Pattern(300, 1)).Build();
  const std::string archive = dir.File("02");
  paktest::WriteFile(archive, bytes);
  const std::string exe = "'" PAKX_EXE "'", a = "'" + archive + "'";
  const std::string refused = "pakx: refusing to write into the archive '" + archive + "' itself\n";
  const std::string closed = "pakx: cannot write 'standard output': Bad file descriptor\n";
  const std::string full = "pakx: cannot write 'standard output': No space left on device\n";
  struct Row {
    std::string line;
    int code;
    std::string err;
  };
  const Row rows[] = {
      {exe + " list " + a + " >>" + a, 1, refused},
      {exe + " list " + a + " 1<>" + a, 1, refused},
      {exe + " list --json --long " + a + " 1<>" + a, 1, refused},
      {exe + " list --csv " + a + " >>" + a, 1, refused},
      {exe + " check " + a + " >>" + a, 1, refused},
      {exe + " check " + a + " 1<>" + a, 1, refused},
      {exe + " cat " + a + " '#0' >>" + a, 1, refused},
      {exe + " cat " + a + " '#0' >&-", 1, closed},
      {exe + " list " + a + " >&-", 1, closed},
      {exe + " check " + a + " >&-", 1, closed},
      {exe + " --help >/dev/full", 1, full},
      {exe + " --version >/dev/full", 1, full},
      {exe + " list --help >/dev/full", 1, full},
      {"printf 'pak \\001\\000\\000\\000' | " + exe + " list /dev/stdin >/dev/null", 3,
       "pakx: cannot read '/dev/stdin': not a file but a pipe or device; give a file\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const Outcome o = Shell(r.line);
    EXPECT_EQ(o.code, r.code) << o.err;
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(paktest::ReadFile(archive), bytes) << "the archive changed";
  }
}

// 2^31-1 entries claimed by a sparse 64 GiB file: the directory ends at
// byte 2^31 and is read in windows, so list starts at once in a few MiB.
// check needs 16 bytes per entry that has data or a name: the file's
// 33,554,431 slots of zeros have neither and take it a few MiB to the end;
// 1,048,576 named slots take 16 MiB, and when that is not there it says so
// and exits 3.
TEST_F(PakxHostile, HugeSparseDirectory) {
  const std::string huge = Sparse("huge", INT32_MAX, uint64_t{64} << 30);
  const Outcome list = Shell("'" PAKX_EXE "' list '" + huge + "' >/dev/full");
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err, "pakx: '" + huge + "': directory of 2147483647 entries ends at byte 137438953440, past byte "
                      "2147483648, where 32-bit positions end\n"
                      "pakx: cannot write 'standard output': No space left on device\n");
#ifdef PAKX_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#else
  // Were each of the 33,554,431 entries held in 16 bytes: 512 MiB.
  const Outcome check = Run({"check", huge}, 0, {}, rlim_t{64} << 20);
  EXPECT_TRUE(check.exited) << "killed by signal " << check.code;
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.err, "");
  fs::remove(huge);

  const std::string named = dir.File("named");
  {
    Bytes slots(pak::SlotPosition(uint64_t{1} << 20) + 64, 0);
    std::copy_n("pak ", 4, slots.begin());
    slots[pak::kEntryCountOffset + 2] = 0x10;  // 1,048,576
    for (uint64_t i = 0; i < (uint64_t{1} << 20); ++i) {
      slots[pak::SlotPosition(i)] = 1;
      slots[pak::SlotPosition(i) + 1] = 'a';
    }
    paktest::WriteFile(named, slots);
  }
  const Outcome short_ = Run({"check", named}, 0, {}, rlim_t{12} << 20);
  EXPECT_TRUE(short_.exited) << "killed by signal " << short_.code;
  EXPECT_EQ(short_.code, 3);
  EXPECT_EQ(short_.err, "pakx: not enough memory; stopped\n");
#endif
}

// replace needs every entry: a directory that runs past the end of the file
// (or of 32-bit positions) is refused before any entry is held, in a few
// MiB, and nothing is written.
TEST_F(PakxHostile, ReplaceRefusesADirectoryLargerThanTheFile) {
  paktest::WriteFile(dir.File("new"), Bytes(100, 7));
  struct Row {
    const char* name;
    int32_t count;
    uint64_t size;
    std::string past;  // where the directory ends, as said
  };
  const Row rows[] = {
      {"huge", INT32_MAX, uint64_t{64} << 30,
       "directory of 2147483647 entries ends at byte 137438953440, past byte 2147483648, where 32-bit positions end"},
      {"small", 33554431, 12288,
       "directory of 33554431 entries ends at byte 2147483616, past the end of the file (12288 bytes)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string archive = Sparse(r.name, r.count, r.size);
#ifdef PAKX_UNDER_ASAN
    const rlim_t memory = 0;  // the sanitizer's shadow memory needs more address space
#else
    const rlim_t memory = rlim_t{64} << 20;
#endif
    const Outcome o = Run({"replace", archive, "#0=" + dir.File("new")}, 0, {}, memory);
    EXPECT_TRUE(o.exited) << "killed by signal " << o.code;
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, "pakx: '" + archive + "': " + r.past + "; a directory larger than the file cannot be read\n");
    EXPECT_EQ(fs::file_size(archive), r.size);
    EXPECT_FALSE(fs::exists(archive + ".orig"));
    fs::remove(archive);
  }
}

}  // namespace
}  // namespace reltest
