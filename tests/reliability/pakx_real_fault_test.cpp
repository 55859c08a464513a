// The pakx program against real faults of a Linux system: a full disk as
// standard output and as the output folder, an immutable folder, a
// read-only archive, and the archive as its own output.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/linux_faults.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unwritable.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using paktest::OggData;

// exit stays -1 when pakx did not end by itself, for instance when a signal killed it, so a
// comparison with 0 or 1 fails then.
struct Ran {
  int exit = -1;
  std::string err;
};

class PakxRealFaults : public ::testing::Test {
 protected:
  // The sizes are picked for the tests below: 3000 and 50 bytes fit into the 16k file system and
  // 40000 do not. The third entry has the same name as the archive file, which the own-output test
  // needs.
  void SetUp() override {
    bytes = paktest::PakBuilder()
                .Add("a", OggData(3000, 1))
                .Add("b", OggData(40000, 2))
                .Add("02", paktest::Pattern(50, 3))
                .Build();
    paktest::WriteFile(archive, bytes);
  }
  // Runs after each test of the fixture, so a fault may stop pakx anywhere and the archive must
  // still hold the bytes SetUp wrote. Tests that change an archive have to use one of their own.
  void TearDown() override { EXPECT_EQ(paktest::ReadFile(archive), bytes) << "the archive changed"; }

  // `args` and the redirection of standard output, as shell text.
  Ran Pakx(const std::string& args, const std::string& stdoutTo = "/dev/null") {
    // Paths stand in single quotes, so a path may hold blanks but no single quote. stdoutTo is
    // pasted unquoted right behind the ">", which lets a caller start it with another ">" to
    // append. Standard error is emptied by the shell on each run, so err holds the messages of
    // this run alone.
    const std::string line = "'" PAKX_EXE "' " + args + " >" + stdoutTo + " 2>'" + dir.File("err") + "'";
    // system() returns a wait status, not the exit code; the macros below take it apart.
    const int status = std::system(line.c_str());
    Ran r;
    if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    const Bytes e = paktest::ReadFile(dir.File("err"));
    r.err.assign(e.begin(), e.end());
    return r;
  }
  // Files left in `folder`: only whole entries under final names.
  void ExpectOnlyWholeEntries(const std::string& folder) {
    // Entries are recognised by content, so the check does not depend on the order in which files
    // were written or on which of them made it. An empty folder passes too.
    for (const auto& f : fs::directory_iterator(folder)) {
      const std::string name = f.path().filename().string();
      EXPECT_NE(name[0], '.') << "temporary left: " << name;
      const Bytes got = paktest::ReadFile(f.path().string());
      EXPECT_TRUE(got == OggData(3000, 1) || got == OggData(40000, 2) || got == paktest::Pattern(50, 3))
          << name << " is not a whole entry (" << got.size() << " bytes)";
    }
  }

  paktest::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  const std::string archive = dir.File("02");
  Bytes bytes;
};

// /dev/full opens like any device but fails each write with "No space left on device", so the
// error comes up only once pakx writes its output.
TEST_F(PakxRealFaults, FullDiskAsStandardOutput) {
  struct Case {
    const char* args;
    const char* message;
  };
  // The messages are compared whole, so a second line or a repeated report would fail the test as
  // well.
  for (const Case c : {Case{"list", "pakx: cannot write 'standard output': No space left on device\n"},
                       Case{"cat", "pakx: cannot write 'standard output': No space left on device\n"}}) {
    SCOPED_TRACE(c.args);
    // cat also needs an entry. Indexes count from 0, so #1 is the 40000-byte one.
    const std::string args = std::string(c.args) + " '" + archive + "'" + (std::string(c.args) == "cat" ? " '#1'" : "");
    const Ran r = Pakx(args, "/dev/full");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(PakxRealFaults, OutputFolderFillsUp) {
  const std::string mnt = dir.File("small-fs");
  fs::create_directory(mnt);
  // 16k is 16384 bytes. Mounting may not be possible where the test runs, and the test is skipped
  // with the reason in that case.
  TmpfsMount mounted(mnt, "size=16k");
  if (!mounted.failure().empty()) GTEST_SKIP() << mounted.failure();
  const Ran r = Pakx("extract -q '" + archive + "' -o '" + mnt + "'");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  // Which of the two small entries arrive is left open; what counts is that nothing cut short and
  // no temporary remains.
  ExpectOnlyWholeEntries(mnt);
  EXPECT_FALSE(fs::exists(mnt + "/b.ogg")) << "the 40000-byte entry cannot fit";
}

TEST_F(PakxRealFaults, OutputFolderWithoutWritePermission) {
  const std::string locked = dir.File("locked");
  fs::create_directory(locked);
  paktest::Unwritable guard(locked);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
  const Ran r = Pakx("extract -q '" + archive + "' -o '" + locked + "'");
  EXPECT_EQ(r.exit, 1);
  // The guard supplies the expected error text, since it is the one that knows how it made the
  // folder unwritable.
  EXPECT_NE(r.err.find(guard.writeError()), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(locked));
}

// Here the whole file system refuses writes, not the folder's permissions, so the system gives
// another error text than in the test above.
TEST_F(PakxRealFaults, ReadOnlyFileSystemAsOutputFolder) {
  const std::string mnt = dir.File("ro-fs");
  fs::create_directory(mnt);
  TmpfsMount mounted(mnt, "ro");
  if (!mounted.failure().empty()) GTEST_SKIP() << mounted.failure();
  const Ran r = Pakx("extract -q '" + archive + "' -o '" + mnt + "'");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(mnt));
}

TEST_F(PakxRealFaults, ReadOnlyArchiveIsRead) {
  paktest::Unwritable guard(archive);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
  EXPECT_EQ(Pakx("list '" + archive + "'").exit, 0);
  EXPECT_EQ(Pakx("check '" + archive + "'").exit, 0);
  // The folder does not exist yet; extract has to create it.
  const std::string out = dir.File("out");
  const Ran r = Pakx("extract -q '" + archive + "' -o '" + out + "'");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(paktest::ReadFile(out + "/b.ogg"), OggData(40000, 2));
}

// Two ways to hit the archive: through standard output, and through an entry whose output path is
// the archive. --overwrite is given to show that it does not lift the refusal. TearDown then
// proves that the bytes are intact.
TEST_F(PakxRealFaults, ArchiveAsItsOwnOutputIsRefused) {
  // Appending does not empty the archive before pakx sees it.
  const Ran cat = Pakx("cat '" + archive + "' '#0'", ">'" + archive + "'");
  EXPECT_EQ(cat.exit, 1);
  EXPECT_NE(cat.err.find("refusing to write into the archive"), std::string::npos) << cat.err;
  // Entry 2 is named like the archive, beside it.
  const Ran extract = Pakx("extract -q --overwrite '" + archive + "' '#2' -o '" + dir.path() + "'");
  EXPECT_EQ(extract.exit, 1);
  EXPECT_NE(extract.err.find("refusing to overwrite the archive"), std::string::npos) << extract.err;
}

// A disk that fills up leaves the files one writer leaves, whatever -j: 10
// small entries, a big one, many small after it. With several writers the
// small ones after the big one take the space it needs while it is written;
// they are undone and it goes again alone.
// A process may hold few files open (ulimit -n). replace --from of a folder
// of many unchanged files and one changed one holds open the changed one
// alone: more files than the limit are read, and one goes in.
TEST_F(PakxRealFaults, ReplaceFromAFolderOfMoreFilesThanMayBeOpen) {
  constexpr int kEntries = 300, kOpenFiles = 64;
  paktest::PakBuilder b;
  // Entry i has 200 + i bytes and its own seed, so a mix-up of two entries shows: t8 is 208 bytes
  // of seed 8, as checked at the end.
  for (int i = 0; i < kEntries; ++i) b.Add("t" + std::to_string(i), paktest::PlainData(200 + i, i));
  const Bytes many = b.Build();
  const std::string manyArchive = dir.File("many"), folder = dir.File("music");
  paktest::WriteFile(manyArchive, many);
  ASSERT_EQ(Pakx("extract -q '" + manyArchive + "' -o '" + folder + "'").exit, 0);
  // The inner shell lowers the limit for itself only, then exec turns it into pakx, so the exit
  // code is that of pakx. The word after the script becomes $0, the program to run, and the rest
  // becomes "$@". If ulimit fails, && keeps pakx from starting without the limit.
  const std::string limited = "-c 'ulimit -n " + std::to_string(kOpenFiles) + " && exec \"$0\" \"$@\"' '" PAKX_EXE "' ";
  const auto replaceFrom = [&] {
    const std::string line = "sh " + limited + "replace '" + manyArchive + "' --from '" + folder + "' >'" +
                             dir.File("out") + "' 2>'" + dir.File("err") + "'";
    const int status = std::system(line.c_str());
    const Bytes e = paktest::ReadFile(dir.File("err")), o = paktest::ReadFile(dir.File("out"));
    return std::tuple<int, std::string, std::string>(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                                     std::string(o.begin(), o.end()), std::string(e.begin(), e.end()));
  };
  // First run: the folder holds exactly what was extracted, so 300 files are compared under a
  // limit of 64 and the archive must stay the same byte for byte.
  auto [code, out, err] = replaceFrom();
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "nothing to change: every file in '" + folder + "' holds its entry's own bytes; nothing was written\n");
  EXPECT_EQ(paktest::ReadFile(manyArchive), many);
  // The new content is 500 bytes where t7 had 207, so the entry changes in size as well as in
  // content.
  const Bytes edited = paktest::PlainData(500, 7000);
  paktest::WriteFile(folder + "/t7", edited);
  // The structured bindings name the elements of the first tuple, so std::tie can assign the
  // second result to them.
  std::tie(code, out, err) = replaceFrom();
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("wrote '" + manyArchive + "'"), std::string::npos) << out;
  const std::string check = dir.File("check");
  ASSERT_EQ(Pakx("extract -q '" + manyArchive + "' -o '" + check + "'").exit, 0);
  EXPECT_EQ(paktest::ReadFile(check + "/t7"), edited);
  // The neighbour behind the replaced entry must still be found whole.
  EXPECT_EQ(paktest::ReadFile(check + "/t8"), paktest::PlainData(208, 8));
}

TEST(PakxFullDisk, LeavesTheSameFilesForEveryNumberOfWriters) {
  paktest::TempDir dir;
  paktest::PakBuilder pak;
  for (int i = 0; i < 10; ++i) pak.Add("small" + std::to_string(i), paktest::Pattern(8192, i));
  pak.Add("big", paktest::Pattern(2 << 20, 99));
  // The sizes against the 3 MiB disk: ten small files take 81920 bytes and the big one 2097152,
  // which leaves 966656 bytes, room for 118 of these 300 files of 8192 bytes. So the disk is sure
  // to fill up after the big entry.
  for (int i = 0; i < 300; ++i) pak.Add("after" + std::to_string(i), paktest::Pattern(8192, 100 + i));
  const std::string archive = dir.File("bigthensmall.pak");
  paktest::WriteFile(archive, pak.Build());
  struct Outcome {
    int exit = -1;
    std::string err;
    std::vector<std::string> files;
  };
  // Each call mounts an empty file system of the same size, so the runs start alike. If the mount
  // fails, exit keeps its -1 and err carries the reason for the skip below.
  const auto extract = [&](const char* jobs) {
    const std::string mnt = dir.File("fs");  // one path: the messages name it
    fs::create_directory(mnt);
    TmpfsMount mounted(mnt, "size=3m");
    Outcome o;
    if (!mounted.failure().empty()) {
      o.err = mounted.failure();
      return o;
    }
    const std::string line = "'" PAKX_EXE "' extract -q -j " + std::string(jobs) + " '" + archive + "' -o '" + mnt +
                             "' 2>'" + dir.File("err") + "'";
    const int status = std::system(line.c_str());
    if (WIFEXITED(status)) o.exit = WEXITSTATUS(status);
    const Bytes e = paktest::ReadFile(dir.File("err"));
    o.err.assign(e.begin(), e.end());
    // The names are collected while the mount object is still alive, since it goes out of scope
    // when the lambda returns.
    for (const auto& f : fs::directory_iterator(mnt)) o.files.push_back(f.path().filename().string());
    // Directory order is unspecified; sorting makes the lists comparable and is what binary_search
    // below relies on.
    std::sort(o.files.begin(), o.files.end());
    return o;
  };
  const Outcome one = extract("1");
  if (one.exit == -1) GTEST_SKIP() << one.err;
  // These checks pin down the single-writer run first. Without them, runs that all failed early
  // would agree with each other and prove nothing.
  ASSERT_EQ(one.exit, 1) << one.err;
  ASSERT_NE(one.err.find("No space left on device"), std::string::npos) << one.err;
  ASSERT_TRUE(std::binary_search(one.files.begin(), one.files.end(), "big")) << "the big entry fits alone";
  ASSERT_GT(one.files.size(), 20u) << "small ones after it fit too";
  for (const char* jobs : {"2", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const Outcome many = extract(jobs);
    EXPECT_EQ(many.exit, one.exit);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.files, one.files);
  }
}

}  // namespace
}  // namespace reltest
