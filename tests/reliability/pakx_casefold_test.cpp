// pakx on a folder that ignores case the way FUSE file systems without
// use_ino do (exFAT through FUSE, ciopfs): each spelling of a name has an
// inode of its own, so identities cannot tell that MUSIC.PAK and music.pak
// are one file. casefold_fs.py is such a folder, mounted for each test.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/run_pakx.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using pakxtest::FilesIn;
using pakxtest::RunPakx;

class CaseFoldingFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: cannot mount the case-folding folder";
    fs::create_directories(back_);
    fs::create_directories(mount_);
    const std::string line = "/usr/bin/python3 '" CASEFOLD_FS "' '" + mount_ + "' -o root='" + back_ + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << "cannot mount " << line;
    mounted_ = true;
    // The folder ignores case, and gives each spelling its own inode.
    paktest::WriteFile(mount_ + "/Probe", Bytes{1});
    struct stat a {}, b {};
    ASSERT_EQ(stat((mount_ + "/Probe").c_str(), &a), 0);
    ASSERT_EQ(stat((mount_ + "/PROBE").c_str(), &b), 0) << "the folder keeps case apart";
    ASSERT_NE(a.st_ino, b.st_ino) << "the folder has one inode for every spelling";
    fs::remove(mount_ + "/Probe");
  }
  void TearDown() override {
    if (!mounted_) return;
    if (std::system(("fusermount -u '" + mount_ + "' 2>/dev/null || umount -l '" + mount_ + "'").c_str()) != 0)
      ADD_FAILURE() << "cannot unmount " << mount_;
  }
  // Writes `bytes` as `name` through the mount; returns the path in it.
  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = mount_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    paktest::WriteFile(path, bytes);
    return path;
  }
  // name -> bytes of the files in `folder` of the backing store (what is
  // really there, past any cache of the mount).
  std::map<std::string, Bytes> Backing(const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : FilesIn(back_ + "/" + folder))
      files[name] = paktest::ReadFile(back_ + "/" + folder + "/" + name);
    return files;
  }

  paktest::TempDir dir_;
  std::string back_ = dir_.File("back"), mount_ = dir_.File("m");
  bool mounted_ = false;
};

// An entry named like the archive in another spelling, extracted with
// --overwrite into the archive's own folder: refused, the archive stays.
TEST_F(CaseFoldingFuse, ExtractNeverReplacesTheArchiveThroughAnotherSpelling) {
  const Bytes entry = pakxtest::PlainData(26, 1), theme = pakxtest::OggData(40, 2);
  const Bytes archive = paktest::PakBuilder().Add("music.pak", entry).Add("Theme", theme).Build();
  const std::string path = Put("t/MUSIC.PAK", archive);
  const pakxtest::Result r = RunPakx({"extract", path, "-o", mount_ + "/t", "--overwrite"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("entry 0 'music.pak': refusing to overwrite the archive"), std::string::npos) << r.err;
  EXPECT_EQ(Backing("t"), (std::map<std::string, Bytes>{{"MUSIC.PAK", archive}, {"Theme.ogg", theme}}));
}

// Standard output opened on the archive through another spelling.
TEST_F(CaseFoldingFuse, StandardOutputOnTheArchiveThroughAnotherSpellingIsRefused) {
  const Bytes archive = paktest::PakBuilder().Add("a", pakxtest::OggData(40, 1)).Build();
  Put("l/MUSIC.PAK", archive);
  const std::string err = dir_.File("err");
  for (const char* redirect : {"1<>", ">>"}) {
    SCOPED_TRACE(redirect);
    const std::string line = "'" PAKX_EXE "' list '" + mount_ + "/l/music.pak' " + redirect + "'" + mount_ +
                             "/l/MUSIC.PAK' 2>'" + err + "'";
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Bytes e = paktest::ReadFile(err);
    EXPECT_NE(std::string(e.begin(), e.end()).find("refusing to write into the archive"), std::string::npos);
    EXPECT_EQ(Backing("l"), (std::map<std::string, Bytes>{{"MUSIC.PAK", archive}}));
  }
}

// The probe finds that the folder folds, so case twins (Latin and, in
// DOS-437, Greek) collide in the plan: --rename keeps every entry, and
// --skip-existing with eight writers writes the first of each, every run.
TEST_F(CaseFoldingFuse, CaseTwinsCollideInThePlan) {
  paktest::PakBuilder b;
  std::vector<Bytes> data;
  for (const char* name : {"Theme", "theme", "THEME", "\xE4", "\xE5", "other"}) {  // 437: capital, small sigma
    data.push_back(pakxtest::OggData(3000, static_cast<uint32_t>(data.size() + 1)));
    b.Add(name, data.back());
  }
  const std::string archive = Put("a.pak", b.Build());

  const pakxtest::Result renamed = RunPakx({"extract", archive, "-o", mount_ + "/r", "--rename", "--codepage", "437"});
  EXPECT_EQ(renamed.exitCode, 0) << renamed.err;
  EXPECT_EQ(Backing("r"), (std::map<std::string, Bytes>{{"Theme.ogg", data[0]},
                                                        {"theme_1.ogg", data[1]},
                                                        {"THEME_2.ogg", data[2]},
                                                        {"\xCE\xA3.ogg", data[3]},
                                                        {"\xCF\x83_1.ogg", data[4]},
                                                        {"other.ogg", data[5]}}));

  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string out = "s" + std::to_string(run);
    const pakxtest::Result r =
        RunPakx({"extract", archive, "-o", mount_ + "/" + out, "--skip-existing", "-j", "8", "--codepage", "437"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Backing(out), (std::map<std::string, Bytes>{
                                {"Theme.ogg", data[0]}, {"\xCE\xA3.ogg", data[3]}, {"other.ogg", data[5]}}));
  }
}

}  // namespace
}  // namespace reltest
