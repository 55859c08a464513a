// Faults of the POSIX backend that real files and devices produce, in the
// Windows numbering the backend reports.
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/core/handlers.h"
#include "shell/core/record_file.h"
#include "tests/support/fake_window.h"
#include "tests/support/fatal_trap.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unwritable.h"

namespace {

using pak::RecordFile;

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
  paktest::Unwritable guard(path);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();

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
