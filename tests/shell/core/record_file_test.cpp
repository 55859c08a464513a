// RecordFile on real files through the platform backend, with the recording
// seam in front where a test needs to see or break the system calls.
#include "shell/core/record_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/row_name.h"
#include "tests/support/temp_dir.h"

namespace {

using paktest::Call;
using paktest::InstalledFaultFileApi;
using paktest::Bytes;
using pak::RecordFile;

// Fixture for the tests that need one or two files in a fresh folder. Locals of a test body, such
// as an InstalledFaultFileApi, are destroyed before TearDown runs, so the files left open are
// closed after the recorder object is gone.
class RecordFileTest : public testing::Test {
 protected:
  // The pending error outlives the call that set it, and a later success does not clear it, so a
  // code left by an earlier test would fail this one's checks for 0.
  void SetUp() override { pak::PendingIoError() = 0; }
  void TearDown() override {
    // Close on a file that is not open reports 103, so the state is asked first. The reset comes
    // last so that a code from these closes does not reach the next test.
    for (RecordFile* f : {&file, &other}) {
      if (f->state() == RecordFile::State::Open) f->Close();
    }
    pak::PendingIoError() = 0;
  }

  // A file of `size` pattern bytes, opened with `recordSize`.
  std::string Make(std::size_t size, const std::string& name = "data.bin") {
    const std::string path = dir.File(name);
    // The bytes stay in `content` for later comparison; a second Make in the same test replaces
    // them, even when it writes another file.
    content = paktest::Pattern(size, 7);
    paktest::WriteFile(path, content);
    return path;
  }
  // Expects the pending error to be 0 on entry, since an older code would trip the assertion.
  // ASSERT_EQ leaves only this helper; the calling test goes on after a failure.
  void OpenOn(const std::string& path, uint32_t recordSize) {
    file.BindPath(path);
    file.OpenExisting(recordSize);
    ASSERT_EQ(pak::PendingIoError(), 0);
  }

  paktest::TempDir dir;
  Bytes content;
  RecordFile file, other;
};

// No seek comes before the read: a fresh open must already stand at byte 0, so the first
// ReadRecord yields bytes 0 to 7.
TEST_F(RecordFileTest, OpenExistingStartsAtRecordZero) {
  OpenOn(Make(16), 8);
  EXPECT_EQ(file.state(), RecordFile::State::Open);
  EXPECT_EQ(file.recordSize(), 8u);
  unsigned char record[8];
  file.ReadRecord(record);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(Bytes(record, record + 8), Bytes(content.begin(), content.begin() + 8));
}

struct OpenFailureRow {
  const char* what;
  // A function instead of a string, because the temporary folder exists only once the test body
  // runs, long after the rows are built.
  std::function<std::string(const paktest::TempDir&)> path;
  int32_t code;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const OpenFailureRow& row, std::ostream* os) { *os << row.what; }

// Has no fixture of its own to reset the pending error, so the test body clears it at both ends.
class RecordFileOpenFailure : public testing::TestWithParam<OpenFailureRow> {};

TEST_P(RecordFileOpenFailure, LeavesTheSystemCodeAndStaysClosed) {
  pak::PendingIoError() = 0;
  paktest::TempDir dir;
  RecordFile f;
  f.BindPath(GetParam().path(dir));
  f.OpenExisting(4);
  EXPECT_EQ(pak::PendingIoError(), GetParam().code);
  EXPECT_EQ(f.state(), RecordFile::State::Closed);
  pak::PendingIoError() = 0;
}

// The two codes tell apart what is missing: 2 when the folder exists but the file does not, 3 when
// a folder on the way to it does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordFileOpenFailure,
    testing::Values(
        OpenFailureRow{"no such file", [](const paktest::TempDir& d) { return d.File("missing.pak"); },
                       2},
        OpenFailureRow{"no such folder",
                       [](const paktest::TempDir& d) { return d.File("nowhere/missing.pak"); }, 3}),
    paktest::ByWhat());

TEST_F(RecordFileTest, CreateOrEmptyEmptiesAnExistingFileAndCreatesAMissingOne) {
  const std::string existing = Make(5000);
  file.BindPath(existing);
  file.CreateOrEmpty(1);
  ASSERT_EQ(pak::PendingIoError(), 0);
  EXPECT_TRUE(paktest::ReadFile(existing).empty());  // before any write
  const unsigned char abc[] = {'a', 'b', 'c'};
  file.WriteBlock(abc, 3);
  file.Close();
  // Exactly three bytes remain, so nothing of the former 5000 shows behind the new data.
  EXPECT_EQ(paktest::ReadFile(existing), Bytes({'a', 'b', 'c'}));

  const std::string fresh = dir.File("fresh.ogg");
  other.BindPath(fresh);
  other.CreateOrEmpty(1);
  ASSERT_EQ(pak::PendingIoError(), 0);
  other.Close();
  EXPECT_TRUE(paktest::FileExists(fresh));
  EXPECT_EQ(pak::PendingIoError(), 0);
}

// Creating makes the file but never the folders above it, hence the same 3 that opening gives for
// a missing folder.
TEST_F(RecordFileTest, CreateOrEmptyInAMissingFolderFailsWith3) {
  file.BindPath(dir.File("nowhere/out.ogg"));
  file.CreateOrEmpty(1);
  EXPECT_EQ(pak::PendingIoError(), 3);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
}

TEST_F(RecordFileTest, CreateOrEmptyOnAFolderFailsWith5) {
  file.BindPath(dir.path());
  file.CreateOrEmpty(1);
  EXPECT_EQ(pak::PendingIoError(), 5);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
}

// A path is kept whole: one too long for the system fails, and never opens
// the file its first 259 characters would name.
TEST_F(RecordFileTest, OverlongPathIsNotCutToAnotherFile) {
  const std::string base = dir.File("");
  // Keeps 259 - base.size() from wrapping, as it is unsigned, and leaves at least 60 letters to
  // add to the folder path.
  ASSERT_LT(base.size(), 200u);
  const std::string prefix = base + std::string(259 - base.size(), 'a');
  paktest::WriteFile(prefix.substr(0, 259), paktest::Pattern(16));
  // 259 + 300 = 559 characters. The last name alone has more than 300, above the usual limit of
  // 255 for one name. The 259-character file written above does exist, so a path cut to that
  // length would open and the test would notice.
  const std::string whole = prefix + std::string(300, 'a');
  file.BindPath(whole);
  EXPECT_EQ(file.path(), whole);
  file.OpenExisting(1);
  // Only a failure is required here; the exact code is left open.
  EXPECT_NE(pak::PendingIoError(), 0);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
}

// Each thread has its own pending error.
TEST_F(RecordFileTest, PendingErrorBelongsToTheFailingThread) {
  int32_t seenThere = -1;
  // This `other` is the thread and hides the fixture's RecordFile of the same name. The code has
  // to be read inside the thread, because the main thread sees only its own, which the last check
  // expects to be still 0.
  std::thread other([&] {
    RecordFile f;
    f.BindPath(dir.File("missing"));
    f.OpenExisting(1);
    seenThere = pak::PendingIoError();
  });
  // The join must come before seenThere is read; it is what orders the thread's write before the
  // check.
  other.join();
  EXPECT_EQ(seenThere, 2);
  EXPECT_EQ(pak::PendingIoError(), 0);
}

// The position sought is index * recordSize in signed 32-bit arithmetic; the sign of that product
// decides the outcome, not the size of the file.
struct SeekRow {
  uint32_t recordSize;
  int32_t index;
  int32_t code;  // 0: accepted
};

class RecordFileSeek : public testing::TestWithParam<SeekRow> {};

TEST_P(RecordFileSeek, AcceptsAnyPositionBelow2To31) {
  pak::PendingIoError() = 0;
  paktest::TempDir dir;
  paktest::WriteFile(dir.File("f"), paktest::Pattern(64));
  RecordFile f;
  f.BindPath(dir.File("f"));
  f.OpenExisting(GetParam().recordSize);
  ASSERT_EQ(pak::PendingIoError(), 0);
  f.SeekRecord(GetParam().index);
  EXPECT_EQ(pak::PendingIoError(), GetParam().code);
  // Dropped before Close, since the refused rows leave 131 pending by design.
  pak::PendingIoError() = 0;
  f.Close();
}

// The file has 64 bytes, so 2 * 32 = 64 is its very end. In the last row 4 * 0x7FFFFFFF = 2^33 -
// 4, whose low 32 bits read as -4, so a positive index can still be refused.
INSTANTIATE_TEST_SUITE_P(Rows, RecordFileSeek,
                         testing::Values(SeekRow{32, 2, 0},            // just past the last record
                                         SeekRow{4, 1000000, 0},       // far past the end
                                         SeekRow{1, 0x7FFFFFFF, 0},    // last byte position
                                         SeekRow{1, -1, 131},
                                         SeekRow{32, -1, 131},
                                         SeekRow{32, 1 << 26, 131},    // 2^31 bytes, wraps negative
                                         SeekRow{4, 0x7FFFFFFF, 131}));  // wraps to -4

TEST_F(RecordFileTest, SeekIsOneSystemCallWithTheProductIn32Bits) {
  const std::string path = Make(64);
  InstalledFaultFileApi api;
  OpenOn(path, 32);
  file.SeekRecord(3);
  file.SeekRecord(0x04000001);  // 2^31 + 32 bytes: wraps to -2^31 + 32
  // The second seek goes to a negative position and is refused, yet it must still appear in the
  // log: the system call is made with the wrapped product and RecordFile does not filter it out
  // first.
  pak::PendingIoError() = 0;
  // -2147483647 - 1 spells -2^31 without a literal that does not fit in int.
  EXPECT_EQ(paktest::SeekDistances(api.calls()), (std::vector<int32_t>{96, -2147483647 - 1 + 32}));
}

// Ten bytes in records of 4 give records 0 and 1 whole and two bytes over. The second read has no
// seek before it, so it also relies on the first one moving the position on to byte 8.
TEST_F(RecordFileTest, ReadRecordNeedsTheWholeRecord) {
  OpenOn(Make(10), 4);
  unsigned char record[4];
  file.SeekRecord(1);
  file.ReadRecord(record);  // bytes 4..7, the last complete record
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(Bytes(record, record + 4), Bytes(content.begin() + 4, content.begin() + 8));

  file.ReadRecord(record);  // bytes 8..9 only
  EXPECT_EQ(pak::PendingIoError(), pak::kReadPastEnd);
}

// Seeking to 50 * 4 = 200 in a 10-byte file is accepted; the read is what reports the end.
TEST_F(RecordFileTest, ReadRecordWhollyPastTheEndFailsWith100) {
  OpenOn(Make(10), 4);
  unsigned char record[4];
  file.SeekRecord(50);
  file.ReadRecord(record);
  EXPECT_EQ(pak::PendingIoError(), pak::kReadPastEnd);
}

// seekTo, count and countRead are in records of recordSize bytes, while fileSize is in bytes.
struct BlockRow {
  const char* what;
  std::size_t fileSize;
  uint32_t recordSize;
  int32_t seekTo;
  int32_t count;
  int32_t countRead;
};
void PrintTo(const BlockRow& row, std::ostream* os) { *os << row.what; }

class RecordFileReadBlock : public testing::TestWithParam<BlockRow> {};

// With countRead a short read is no failure and only whole records count.
TEST_P(RecordFileReadBlock, CountsWholeRecordsRead) {
  const BlockRow& r = GetParam();
  pak::PendingIoError() = 0;
  paktest::TempDir dir;
  const Bytes content = paktest::Pattern(r.fileSize, 3);
  paktest::WriteFile(dir.File("f"), content);
  RecordFile f;
  f.BindPath(dir.File("f"));
  f.OpenExisting(r.recordSize);
  f.SeekRecord(r.seekTo);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(r.count) * r.recordSize, 0xEE);
  // No read can yield -99, so even the rows that expect 0 prove that ReadBlock stored a count.
  int32_t countRead = -99;
  f.ReadBlock(buffer.data(), r.count, countRead);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(countRead, r.countRead);
  // The bytes that were there are in the buffer, a partial record included.
  const std::size_t start = static_cast<std::size_t>(r.seekTo) * r.recordSize;
  // The test for start >= fileSize guards the unsigned subtraction: with start 5000 and 100 bytes
  // it would wrap to a huge number. In the partial row the smaller of 16 and 10 is 10, so the two
  // bytes of the uncounted third record are compared too.
  const std::size_t there = start >= r.fileSize ? 0 : std::min(buffer.size(), r.fileSize - start);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(there),
                         content.begin() + static_cast<std::ptrdiff_t>(start)));
  f.Close();
}

// Bytes are divided by the record size and rounded down: 1700 - 1000 leaves 700 records of one
// byte, and 10 / 4 gives 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordFileReadBlock,
    testing::Values(BlockRow{"all there", 2048, 1, 0, 1024, 1024},
                    BlockRow{"700 left of 1024", 1700, 1, 1000, 1024, 700},
                    BlockRow{"at the end", 100, 1, 100, 1024, 0},
                    BlockRow{"far past the end", 100, 1, 5000, 16, 0},
                    BlockRow{"partial last record not counted", 10, 4, 0, 4, 2},
                    BlockRow{"count 0", 10, 1, 0, 0, 0}),
    paktest::ByWhat());

// Five records of 32 bytes must arrive as a single request for 160, not five of 32; ReadRecord
// then asks for one record.
TEST_F(RecordFileTest, ReadBlockIsOneSystemReadOfCountTimesRecordSize) {
  const std::string path = Make(400);
  InstalledFaultFileApi api;
  OpenOn(path, 32);
  std::vector<unsigned char> buffer(5 * 32);
  int32_t countRead = 0;
  file.ReadBlock(buffer.data(), 5, countRead);
  file.ReadRecord(buffer.data());
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Read), (std::vector<uint32_t>{160, 32}));
}

// A failed system read differs from a short one: its code becomes pending and the caller's
// countRead keeps its old 42, so the count means something only when no error is pending.
TEST_F(RecordFileTest, SystemReadFailurePassesItsCodeAndLeavesCountRead) {
  const std::string path = Make(400);
  InstalledFaultFileApi api;
  api.FailCall(1, sysio::kIoDevice);  // 0 is the open
  OpenOn(path, 1);
  unsigned char buffer[16];
  int32_t countRead = 42;
  file.ReadBlock(buffer, 16, countRead);
  EXPECT_EQ(pak::PendingIoError(), 1117);
  EXPECT_EQ(countRead, 42);
}

TEST_F(RecordFileTest, WriteBlockWritesCountRecords) {
  const std::string path = dir.File("out.bin");
  file.BindPath(path);
  file.CreateOrEmpty(4);
  const Bytes data = paktest::Pattern(12, 9);
  file.WriteBlock(data.data(), 3);
  file.WriteBlock(data.data(), 2);
  file.Close();
  EXPECT_EQ(pak::PendingIoError(), 0);
  Bytes expected = data;
  // The second write continues where the first ended and takes 2 * 4 = 8 bytes from the start of
  // data, 20 bytes in the file altogether.
  expected.insert(expected.end(), data.begin(), data.begin() + 8);
  EXPECT_EQ(paktest::ReadFile(path), expected);
}

// bytesMoved is how much of the count * recordSize bytes the shortened system write lets through.
struct ShortWriteRow {
  uint32_t recordSize;
  int32_t count;
  uint32_t bytesMoved;
  int32_t code;
};

class RecordFileShortWrite : public testing::TestWithParam<ShortWriteRow> {};

TEST_P(RecordFileShortWrite, FailsWith101WhenAWholeRecordIsMissing) {
  const ShortWriteRow& r = GetParam();
  pak::PendingIoError() = 0;
  paktest::TempDir dir;
  InstalledFaultFileApi api;
  // Call 0 is the create, so call 1 is the write. It must be set up before either happens.
  api.ShortenCall(1, r.bytesMoved);
  RecordFile f;
  f.BindPath(dir.File("out"));
  f.CreateOrEmpty(r.recordSize);
  const Bytes data = paktest::Pattern(static_cast<std::size_t>(r.count) * r.recordSize);
  f.WriteBlock(data.data(), r.count);
  EXPECT_EQ(pak::PendingIoError(), r.code);
  pak::PendingIoError() = 0;
  f.Close();
  // The part that was written stays in the file; a 101 does not undo it.
  EXPECT_EQ(paktest::ReadFile(dir.File("out")).size(), r.bytesMoved);
}

// With records of 4, 11 bytes hold 2 whole records of the 3 asked for, which gives 101; 12 bytes
// hold all 3 and pass.
INSTANTIATE_TEST_SUITE_P(Rows, RecordFileShortWrite,
                         testing::Values(ShortWriteRow{1, 1024, 1023, 101},
                                         ShortWriteRow{4, 3, 11, 101},  // 2 whole records
                                         ShortWriteRow{4, 3, 12, 0}));

// When the system itself reports an error, its own code is kept rather than the 101 of a short
// write.
TEST_F(RecordFileTest, SystemWriteFailurePassesItsCode) {
  InstalledFaultFileApi api;
  api.FailCall(1, sysio::kDiskFull);
  file.BindPath(dir.File("out"));
  file.CreateOrEmpty(1);
  const unsigned char b[2] = {1, 2};
  file.WriteBlock(b, 2);
  EXPECT_EQ(pak::PendingIoError(), 112);
}

TEST_F(RecordFileTest, FailedCloseStillClosesAndReportsTheCode) {
  const std::string path = Make(8);
  InstalledFaultFileApi api;
  // Call 1 is the close, after the open as call 0. Since the state is Closed even so, TearDown
  // does not close a second time.
  api.FailCall(1, sysio::kInvalidHandle);
  OpenOn(path, 1);
  file.Close();
  EXPECT_EQ(pak::PendingIoError(), 6);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
}

// Operations on a file in the wrong state, each on a fresh object.
struct StateRow {
  const char* what;
  bool bind;  // BindPath first (closed) or not (unassigned)
  std::function<void(RecordFile&)> op;
  int32_t code;
};
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.what; }

class RecordFileState : public testing::TestWithParam<StateRow> {};

TEST_P(RecordFileState, RefusesWithoutTouchingTheSystem) {
  pak::PendingIoError() = 0;
  InstalledFaultFileApi api;
  RecordFile f;
  if (GetParam().bind) f.BindPath("never-opened.bin");
  GetParam().op(f);
  EXPECT_EQ(pak::PendingIoError(), GetParam().code);
  // An empty log shows that the state check comes before any system call, so the bound file need
  // not exist.
  EXPECT_TRUE(api.calls().empty());
  pak::PendingIoError() = 0;
}

// Target and source for the operations below; they are all refused, so its contents do not matter.
unsigned char scratch[64];

// Opening or creating without a path gives 102. Everything that needs an open file gives 103,
// whether a path was bound or not, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordFileState,
    testing::Values(
        StateRow{"open unassigned", false, [](RecordFile& f) { f.OpenExisting(1); }, 102},
        StateRow{"create unassigned", false, [](RecordFile& f) { f.CreateOrEmpty(1); }, 102},
        StateRow{"seek closed", true, [](RecordFile& f) { f.SeekRecord(0); }, 103},
        StateRow{"read closed", true, [](RecordFile& f) { f.ReadRecord(scratch); }, 103},
        StateRow{"block closed", true,
                 [](RecordFile& f) {
                   int32_t n = 0;
                   f.ReadBlock(scratch, 1, n);
                 },
                 103},
        StateRow{"write closed", true, [](RecordFile& f) { f.WriteBlock(scratch, 1); }, 103},
        StateRow{"close closed", true, [](RecordFile& f) { f.Close(); }, 103},
        StateRow{"seek unassigned", false, [](RecordFile& f) { f.SeekRecord(0); }, 103}),
    paktest::ByWhat());

TEST_F(RecordFileTest, ClosedAfterCloseAndOpenAgainAfterBind) {
  const std::string path = Make(8);
  OpenOn(path, 1);
  file.Close();
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
  unsigned char b;
  file.ReadRecord(&b);
  EXPECT_EQ(pak::PendingIoError(), pak::kFileNotOpen);
  // The 103 just provoked would otherwise stay pending and fail the check for 0 after the
  // reopening.
  pak::PendingIoError() = 0;
  file.BindPath(path);
  file.OpenExisting(1);
  file.ReadRecord(&b);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(b, content[0]);
}

TEST_F(RecordFileTest, PendingErrorSurvivesLaterSuccess) {
  const std::string path = Make(8);
  OpenOn(path, 4);
  unsigned char record[4];
  // Record 5 starts at byte 20 of an 8-byte file, so the read leaves 100. The good seek and read
  // that follow must not wipe it; clearing is up to whoever looks at the code.
  file.SeekRecord(5);
  file.ReadRecord(record);
  ASSERT_EQ(pak::PendingIoError(), 100);
  file.SeekRecord(0);
  file.ReadRecord(record);
  EXPECT_EQ(pak::PendingIoError(), 100);
}

// An empty path means the process's standard handles, which are not closed.
TEST_F(RecordFileTest, EmptyPathTakesStandardInputAndLeavesItOpen) {
  InstalledFaultFileApi api;
  // A made-up handle is enough, as the test never reads or seeks on it.
  api.StandardHandleIs(12345);
  file.BindPath("");
  file.OpenExisting(4);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(file.state(), RecordFile::State::Open);
  EXPECT_EQ(api.lastStream(), sysio::StdStream::Input);
  file.Close();
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
  // No open call means the handle came from the standard stream, and no close call means Close
  // only changed the object's state.
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::Close), 0);
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::OpenExisting), 0);
}

// The counterpart for writing: creating picks the output stream where opening picks input, and
// nothing is created or closed.
TEST_F(RecordFileTest, EmptyPathCreateTakesStandardOutput) {
  InstalledFaultFileApi api;
  api.StandardHandleIs(12345);
  file.BindPath("");
  file.CreateOrEmpty(1);
  EXPECT_EQ(pak::PendingIoError(), 0);
  EXPECT_EQ(api.lastStream(), sysio::StdStream::Output);
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::CreateOrEmpty), 0);
  file.Close();
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::Close), 0);
}

TEST_F(RecordFileTest, FailedStandardHandlePassesItsCode) {
  InstalledFaultFileApi api;
  // Asking for the standard handle counts as a call too, here call 0, and its failure leaves the
  // file closed as a failed open does.
  api.FailCall(0, sysio::kInvalidHandle);
  file.BindPath("");
  file.OpenExisting(1);
  EXPECT_EQ(pak::PendingIoError(), 6);
  EXPECT_EQ(file.state(), RecordFile::State::Closed);
}

}  // namespace
