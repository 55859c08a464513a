// Faults of the Win32 backend that real files and other openers produce.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include "shell/core/record_file.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/row_name.h"
#include "tests/support/temp_dir.h"

namespace {

using pak::RecordFile;

class Win32Backend : public testing::Test {
 protected:
  void SetUp() override {
    pak::PendingIoError() = 0;
    path = dir.File("02");
    paktest::WriteFile(path, paktest::Pattern(64));
  }
  void TearDown() override {
    if (file.state() == RecordFile::State::Open) file.Close();
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    pak::PendingIoError() = 0;
  }
  void Hold(DWORD access, DWORD share) {
    held = ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  }

  paktest::TempDir dir;
  std::string path;
  RecordFile file;
  HANDLE held = INVALID_HANDLE_VALUE;
};

struct HeldRow {
  const char* what;
  DWORD access, share;
  bool create;
  int32_t code;
};
void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.what; }

class Win32Sharing : public Win32Backend, public testing::WithParamInterface<HeldRow> {};

// OpenExisting asks for read access, CreateOrEmpty for read and write; both
// let others read and write. A holder that shares only reading therefore
// does not stop the archive from opening (the original asked for write
// access and ended with 32: a mended fault).
TEST_P(Win32Sharing, OtherOpenersDecide) {
  const HeldRow& r = GetParam();
  Hold(r.access, r.share);
  file.BindPath(path);
  if (r.create) {
    file.CreateOrEmpty(1);
  } else {
    file.OpenExisting(1);
  }
  EXPECT_EQ(pak::PendingIoError(), r.code);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Win32Sharing,
    testing::Values(HeldRow{"reader sharing only reading", GENERIC_READ, FILE_SHARE_READ, false, 0},
                    HeldRow{"writer sharing only reading", GENERIC_WRITE, FILE_SHARE_READ, false, 0},
                    HeldRow{"output held sharing only reading", GENERIC_READ, FILE_SHARE_READ, true, 32},
                    HeldRow{"exclusive holder", GENERIC_READ, 0, false, 32},
                    HeldRow{"reader sharing both", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false, 0},
                    HeldRow{"writer sharing both", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, false, 0},
                    HeldRow{"output held exclusively", GENERIC_READ, 0, true, 32}),
    paktest::ByWhat());

TEST_F(Win32Backend, OpenFileLetsOthersReadAndWrite) {
  file.BindPath(path);
  file.OpenExisting(4);
  ASSERT_EQ(pak::PendingIoError(), 0);
  Hold(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// A read-only archive opens and reads (mended: the original ended with 5).
TEST_F(Win32Backend, ReadOnlyArchiveOpens) {
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  file.BindPath(path);
  file.OpenExisting(8);
  EXPECT_EQ(pak::PendingIoError(), 0);
  unsigned char record[8];
  file.ReadRecord(record);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(paktest::Bytes(record, record + 8), paktest::Pattern(8));
}

// A process without standard handles: the open succeeds on the null
// handle, the first seek fails.
TEST_F(Win32Backend, EmptyPathWithoutStandardInputFailsOnTheSeekWith6) {
  const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
  file.BindPath("");
  file.OpenExisting(4);
  const int32_t openCode = pak::PendingIoError();
  file.SeekRecord(0);
  const int32_t seekCode = pak::PendingIoError();
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  EXPECT_EQ(openCode, 0);
  EXPECT_EQ(seekCode, 6);
}

}  // namespace
