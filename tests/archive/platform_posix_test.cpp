// Faults of the POSIX backend that real files and devices produce, in the
// Windows numbering the backend reports.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/handlers.h"
#include "archive/record_file.h"
#include "tests/support/fake_window.h"
#include "tests/support/fatal_trap.h"
#include "tests/support/pak_builder.h"

namespace {

using pak::RecordFile;

// Makes a file unwritable for this process: immutable when running as root
// (root ignores permission bits), read-only otherwise. Undone on destruction.
class Unwritable {
 public:
  explicit Unwritable(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path.c_str(), 0444) == 0;
      return;
    }
    immutable_ = true;
    ok_ = SetImmutable(true);
  }
  ~Unwritable() {
    if (immutable_) SetImmutable(false);
  }
  bool ok() const { return ok_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool immutable_ = false;
  bool ok_ = false;
};

class PosixBackend : public testing::Test {
 protected:
  void SetUp() override { pak::PendingIoError() = 0; }
  void TearDown() override {
    if (file.state() == RecordFile::State::Open) file.Close();
    pak::PendingIoError() = 0;
  }
  paktest::TempDir dir;
  RecordFile file;
};

// The archive is only read, so it opens for reading alone: an archive this
// process may not write still lists (the original asked for write access and
// ended with 5: a mended fault).
TEST_F(PosixBackend, UnwritableArchiveOpensAndLists) {
  paktest::PakBuilder b;
  b.Add("intro.ogg", paktest::Pattern(40));
  b.Add("battle.ogg", paktest::Pattern(50));
  const paktest::Bytes bytes = b.Build();
  const std::string path = dir.File("02");
  paktest::WriteFile(path, bytes);
  Unwritable guard(path);
  if (!guard.ok()) GTEST_SKIP() << "cannot make a file unwritable here";

  file.BindPath(path);
  file.OpenExisting(8);
  ASSERT_EQ(pak::PendingIoError(), 0);
  unsigned char header[8] = {};
  file.ReadRecord(header);
  EXPECT_EQ(paktest::Bytes(header, header + 8), paktest::Bytes(bytes.begin(), bytes.begin() + 8));

  pak::ResetHandlerState();
  paktest::FakeWindow window;
  paktest::FatalTrap trap;
  window.AnswerOpen(path);
  const auto end = trap.Run([&] {
    pak::OpenArchive(window);
    window.Select(1);
    pak::SelectEntry(window);
  });
  EXPECT_FALSE(end) << end->text;
  EXPECT_EQ(window.rows, (std::vector<std::string>{"intro.ogg", "battle.ogg"}));
  EXPECT_EQ(window.fileSizeText, "Current file size 50");
  pak::ResetHandlerState();
}

TEST_F(PosixBackend, PathThroughAFileIsAMissingFolder) {
  const std::string plain = dir.File("plain");
  paktest::WriteFile(plain, paktest::Pattern(4));
  file.BindPath(plain + "/02");
  file.OpenExisting(8);
  EXPECT_EQ(pak::PendingIoError(), 3);
}

TEST_F(PosixBackend, FullDiskWriteFailsWith112) {
  file.BindPath("/dev/full");
  file.CreateOrEmpty(1);
  ASSERT_EQ(pak::PendingIoError(), 0);
  const paktest::Bytes data = paktest::Pattern(1024);
  file.WriteBlock(data.data(), 1024);
  EXPECT_EQ(pak::PendingIoError(), 112);
}

// Without a standard input the open still succeeds; the first seek fails.
TEST_F(PosixBackend, EmptyPathWithoutStandardInputFailsOnTheSeekWith6) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  file.BindPath("");
  file.OpenExisting(4);
  const int32_t openCode = pak::PendingIoError();
  file.SeekRecord(0);
  const int32_t seekCode = pak::PendingIoError();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(openCode, 0);
  EXPECT_EQ(seekCode, 6);
}

}  // namespace
