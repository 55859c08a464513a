// pakx as a process in hostile places: a signal while it works through a
// huge directory, a FIFO as the archive, standard output that is the
// archive, closed or full, a pipe as the archive, too little memory, a
// sparse file that claims 2^31-1 entries, and two replaces of one archive
// at once, one of them killed.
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
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/replace.h"
#include "libpak/pak_format.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/pakx_fault_io.h"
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

// pakx with `args` started and not waited for: standard output to
// `outPath` (default /dev/null), standard error to `errPath`; as user `uid`
// when given (the test runs as root); `memory` > 0 caps its address space.
// No core dumps.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errPath, const std::string& outPath = "/dev/null",
            uid_t uid = 0, rlim_t memory = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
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
  return pid;
}

class PakxHostile : public ::testing::Test {
 protected:
  // pakx with `args`, standard output to /dev/null; `sig` sent after
  // `delay` (0: none); `memory` > 0 caps its address space.
  Outcome Run(const std::vector<std::string>& args, int sig = 0, std::chrono::milliseconds delay = {},
              rlim_t memory = 0) {
    const std::string errPath = dir.File("err");
    const pid_t pid = Spawn(args, errPath, "/dev/null", 0, memory);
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
// through (and extract would plan millions of files): the signal ends pakx
// at once with 128+N.
TEST_F(PakxHostile, SignalsStopEveryCommandPromptly) {
  const std::string huge = Sparse("huge", INT32_MAX, uint64_t{64} << 30);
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

// A FIFO without a writer as the archive: opening it waited for a writer
// that never came. It is refused at once as what it is; `timeout` only
// keeps a regression from hanging the suite.
TEST_F(PakxHostile, AFifoAsTheArchiveIsRefusedWithoutWaiting) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> rows[] = {
      {"list", ""}, {"list", " --long --json"}, {"check", ""}, {"cat", " '#0'"}, {"extract", " -o out"}};
  for (const auto& [command, rest] : rows) {
    SCOPED_TRACE(command + rest);
    const std::string args = command + " '" + fifo + "'" + rest;
    const Outcome o = Shell("cd '" + dir.path() + "' && timeout 60 '" + PAKX_EXE + "' " + args + " >/dev/null");
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_EQ(o.err, "pakx: cannot read '" + fifo + "': not a file but a pipe or device; give a file\n");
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
    Bytes slots(libpak::SlotPosition(uint64_t{1} << 20) + 64, 0);
    std::copy_n("pak ", 4, slots.begin());
    slots[libpak::kEntryCountOffset + 2] = 0x10;  // 1,048,576
    for (uint64_t i = 0; i < (uint64_t{1} << 20); ++i) {
      slots[libpak::SlotPosition(i)] = 1;
      slots[libpak::SlotPosition(i) + 1] = 'a';
    }
    paktest::WriteFile(named, slots);
  }
  const Outcome short_ = Run({"check", named}, 0, {}, rlim_t{12} << 20);
  EXPECT_TRUE(short_.exited) << "killed by signal " << short_.code;
  EXPECT_EQ(short_.code, 3);
  EXPECT_EQ(short_.err, "pakx: not enough memory; stopped\n");
#endif
}


int ExitOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "" while the file is not there yet.
std::string Text(const std::string& path) {
  if (!fs::exists(path)) return "";
  const Bytes b = paktest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Two entries of one archive, each replaced by a file of its size (in
// place), and what the archive is after either replace or both.
class TwoReplaces : public PakxHostile {
 protected:
  void SetUp() override {
    pakx::ClearInterrupt();
    paktest::PakBuilder b;
    b.Add("a", paktest::PlainData(kSize, 1)).Add("b", paktest::PlainData(kSize, 2));
    old_ = b.Build();
    fs::create_directory(dir.File("game"));
    paktest::WriteFile(archive_, old_);
    paktest::WriteFile(dir.File("newA"), paktest::PlainData(kSize, 7));
    paktest::WriteFile(dir.File("newB"), paktest::PlainData(kSize, 8));
    for (const char* name : {"A", "B", "AB"}) {
      const std::string from = name[0] == 'B' ? archive_ : name[1] ? dir.File("A") : archive_;
      const std::string pair = name[1] || name[0] == 'B' ? "b=" + dir.File("newB") : "a=" + dir.File("newA");
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(Run({"replace", from, pair, "-o", dir.File(name)}).code, 0);
      runMs_ = std::max<int>(runMs_, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count()));
      valid_[name] = paktest::ReadFile(dir.File(name));
    }
    ASSERT_NE(valid_["A"], valid_["B"]);
    ASSERT_NE(valid_["AB"], valid_["A"]);
  }
  void TearDown() override { pakx::ClearInterrupt(); }

  // replace A in this process, paused at its first create (the archive
  // read, the lock held) while `during` runs.
  int ReplaceAPausing(const std::function<void()>& during) {
    paktest::PakxFaultIo io;
    bool paused = false;
    io.hook = [&](paktest::PakxCall call, std::size_t, std::size_t*) {
      if (call == paktest::PakxCall::CreateAt && !paused) {
        paused = true;
        during();
      }
      return -1;
    };
    paktest::ScopedPakxIo installed(io);
    pakx::ReplaceOptions o;
    o.archive = archive_;
    o.pairs = {"a=" + dir.File("newA")};
    const int code = pakx::RunReplace(o);
    EXPECT_TRUE(paused);
    EXPECT_EQ(io.err, "");
    return code;
  }

  static constexpr std::size_t kSize = 3 << 20;
  std::string archive_ = dir.File("game/02");
  std::string backup_ = dir.File("game/02.orig");
  Bytes old_;
  std::map<std::string, Bytes> valid_;
  int runMs_ = 1;  // the longest of those runs
};

// The second replace waits for the first and then works on what the first
// wrote: both changes are in. With --no-wait it refuses and changes nothing.
TEST_F(TwoReplaces, TheSecondWaitsForTheFirstOrRefuses) {
  const std::string errB = dir.File("errB");
  int codeB = -1;
  ASSERT_EQ(ReplaceAPausing([&] {
              codeB = Run({"replace", archive_, "b=" + dir.File("newB"), "--no-wait"}).code;
            }),
            0);
  EXPECT_EQ(codeB, 1);
  EXPECT_EQ(Text(dir.File("err")), "pakx: another pakx is changing '" + archive_ +
                                       "'; nothing was changed (run again once it is done, or leave out --no-wait "
                                       "to wait for it)\n");
  EXPECT_EQ(paktest::ReadFile(archive_), valid_["A"]);
  EXPECT_EQ(paktest::ReadFile(backup_), old_);

  paktest::WriteFile(archive_, old_);
  fs::remove(backup_);
  pid_t b = -1;
  bool waited = false;
  ASSERT_EQ(ReplaceAPausing([&] {
              b = Spawn({"replace", archive_, "b=" + dir.File("newB")}, errB);
              // Until it says it waits (it cannot get further while A holds the lock).
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!waited && std::chrono::steady_clock::now() < until) {
                waited = Text(errB).find("waiting for another pakx") != std::string::npos;
                if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
            }),
            0);
  EXPECT_TRUE(waited) << "the second pakx did not wait: " << Text(errB);
  EXPECT_EQ(ExitOf(b), 0) << Text(errB);
  EXPECT_EQ(Text(errB), "pakx: waiting for another pakx that is changing '" + archive_ + "'...\n");
  EXPECT_EQ(paktest::ReadFile(archive_), valid_["AB"]) << "a change was lost";
  EXPECT_EQ(paktest::ReadFile(backup_), old_) << "the backup is not the pristine original";
}

// Two replaces started a moment apart, and a SIGKILL of either at a random
// moment: the archive is always one of the results that either or both
// give, whole; ARCHIVE.orig is always the pristine original; the one not
// killed succeeds.
TEST_F(TwoReplaces, KillsOfEitherAtRandomMoments) {
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 16;
  int kills = 0;  // rounds whose kill came before the victim was done
  for (int round = 0; round < kRounds; ++round) {
    paktest::WriteFile(archive_, old_);
    fs::remove(backup_);
    for (const auto& f : fs::directory_iterator(dir.File("game")))
      if (f.path().filename().string()[0] == '.') fs::remove(f.path());
    // Moments within the two runs, as long as they take on this machine.
    int second = std::uniform_int_distribution<int>(0, runMs_)(random);
    int killAt = std::uniform_int_distribution<int>(0, 2 * runMs_)(random);
    int victim = std::uniform_int_distribution<int>(0, 1)(random);
    // The first round's kill always lands: B dies the moment it starts,
    // waiting for A's lock or before it.
    if (round == 0) second = runMs_ / 2, killAt = 0, victim = 1;
    SCOPED_TRACE("round " + std::to_string(round) + ": second after " + std::to_string(second) + " ms, kill of " +
                 (victim ? "B" : "A") + " at " + std::to_string(killAt) + " ms");
    const pid_t a = Spawn({"replace", archive_, "a=" + dir.File("newA")}, dir.File("errA"));
    std::this_thread::sleep_for(std::chrono::milliseconds(second));
    const pid_t b = Spawn({"replace", archive_, "b=" + dir.File("newB")}, dir.File("errB"));
    std::this_thread::sleep_for(std::chrono::milliseconds(killAt));
    kill(victim ? b : a, SIGKILL);
    const int codeA = ExitOf(a), codeB = ExitOf(b);
    kills += (victim ? codeB : codeA) == 128 + SIGKILL;
    const int survivor = victim ? codeA : codeB;
    EXPECT_EQ(survivor, 0) << Text(dir.File(victim ? "errA" : "errB"));
    const Bytes now = paktest::ReadFile(archive_);
    const bool one = now == old_ || now == valid_["A"] || now == valid_["B"] || now == valid_["AB"];
    EXPECT_TRUE(one) << "the archive is none of the valid results";
    // The change of a run that ended with 0 is in: both, when both did.
    const Bytes& mine = victim ? valid_["A"] : valid_["B"];
    if (codeA == 0 && codeB == 0) {
      EXPECT_EQ(now, valid_["AB"]) << "both said they wrote, and a change was lost";
    } else if (survivor == 0) {
      EXPECT_TRUE(now == mine || now == valid_["AB"]) << "the change of the one not killed is missing";
    }
    if (fs::exists(backup_)) {
      EXPECT_EQ(paktest::ReadFile(backup_), old_) << "the backup is not the pristine original";
    }
  }
  EXPECT_GT(kills, 0) << "no kill landed while a replace ran";
}

// A signal ends the wait for another pakx's lock at once, and nothing is
// changed.
TEST_F(PakxHostile, ASignalEndsTheWaitForTheLock) {
  paktest::PakBuilder b;
  b.Add("a", paktest::PlainData(3000, 1));
  const Bytes old = b.Build();
  const std::string archive = dir.File("02");
  paktest::WriteFile(archive, old);
  paktest::WriteFile(dir.File("new"), paktest::PlainData(3000, 9));
  pakx::io::Handle lock = pakx::io::kNoHandle;
  ASSERT_EQ(pakx::io::System().Lock(archive, false, &lock), 0);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    const Outcome o = Run({"replace", archive, "a=" + dir.File("new")}, sig, std::chrono::milliseconds(300));
    EXPECT_TRUE(o.exited) << "killed by signal " << o.code;
    EXPECT_EQ(o.code, 128 + sig) << o.err;
    EXPECT_LT(o.secondsAfterSignal, 5.0);
    EXPECT_EQ(o.err, "pakx: waiting for another pakx that is changing '" + archive + "'...\n");
    EXPECT_EQ(paktest::ReadFile(archive), old);
    EXPECT_FALSE(fs::exists(archive + ".orig"));
  }
  pakx::io::System().Unlock(lock);
}

// A user replacing an archive that another user owns, in a folder the
// user may write: the mode is kept, the owner cannot be, and pakx says so.
TEST_F(PakxHostile, AnOwnerThatCannotBeKeptIsSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  constexpr uid_t kUser = 65534;  // nobody
  const std::string game = dir.File("game");
  fs::create_directory(game);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(game.c_str(), 0777), 0);
  paktest::PakBuilder b;
  b.Add("a", paktest::PlainData(3000, 1)).Add("b", paktest::PlainData(2000, 2));
  const std::string archive = game + "/02";
  paktest::WriteFile(archive, b.Build());
  ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
  ASSERT_EQ(chown(archive.c_str(), 0, kUser), 0);  // the user's group may read it
  paktest::WriteFile(dir.File("new"), paktest::PlainData(3000, 9));
  ASSERT_EQ(chmod(dir.File("new").c_str(), 0644), 0);
  const pid_t pid = Spawn({"replace", archive, "a=" + dir.File("new"), "--no-backup"}, dir.File("err"),
                          dir.File("out"), kUser);
  ASSERT_EQ(ExitOf(pid), 0) << Text(dir.File("err"));
  const std::string out = Text(dir.File("out"));
  EXPECT_NE(out.find("\n'" + archive +
                     "' keeps its mode and group, but not its owner: only root may give a file to another user or to a "
                     "group it is not in, so it now belongs to the user who ran pakx\nwrote '" + archive + "' ("),
            std::string::npos)
      << out;
  struct stat st {};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);  // the old group, which the user is in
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
