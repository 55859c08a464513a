// The window program's handlers against real faults of a Linux system:
// full disks, read-only file systems, immutable folders and files, an
// archive that changes between events, the archive as its own output, and
// numbers at the ends of the signed 32-bit range. The archive's bytes are
// checked after every test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/core/handlers.h"
#include "tests/reliability/handler_run.h"
#include "tests/support/linux_faults.h"
#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unwritable.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using paktest::Call;
using paktest::CallRecord;
using paktest::Fault;
using paktest::FaultFileApi;
using paktest::PakBuilder;
using paktest::Pattern;
using paktest::ScopedFileApi;

constexpr int kSmall = 0;  // 700 bytes: one read
constexpr int kBig = 1;    // 40000 bytes: many chunks, more than the small file systems hold

// Writes an archive of two entries into a temporary folder for each test and keeps its bytes in
// memory as the expected state. Tests take their expected entry data from that copy, and TearDown
// compares the file with it.
class CoreRealFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes = PakBuilder().Add("small.ogg", Pattern(700, 1)).Add("big.ogg", Pattern(40000, 2)).Build();
    paktest::WriteFile(archive, bytes);
    // The same entries are added again because the builder is still needed after the build, for
    // the data offsets. Both lists must match, or EntryData cuts the expected bytes from the wrong
    // place.
    builder = PakBuilder().Add("small.ogg", Pattern(700, 1)).Add("big.ogg", Pattern(40000, 2));
  }
  void TearDown() override {
    if (checkArchive) {
      EXPECT_EQ(paktest::ReadFile(archive), bytes) << "the archive changed";
    }
  }

  // Cuts from the copy in memory, so the result is right even after a test has shortened or
  // deleted the file. A row other than kSmall is taken as 40000 bytes long.
  Bytes EntryData(int row) const {
    const auto at = builder.DataOffsetOf(static_cast<std::size_t>(row));
    const std::size_t size = row == kSmall ? 700 : 40000;
    return Bytes(bytes.begin() + at, bytes.begin() + at + static_cast<std::ptrdiff_t>(size));
  }

  // An ASSERT in a helper leaves only the helper: the test is marked as failed but goes on with
  // its next line.
  void ListAndSelect(Session& s, int row) {
    ASSERT_FALSE(s.List(archive).ended);
    ASSERT_FALSE(s.Select(row).ended);
  }

  std::string MakeDir(const std::string& name) {
    const std::string p = dir.File(name);
    fs::create_directory(p);
    return p;
  }

  paktest::TempDir dir;
  const std::string archive = dir.File("02");
  PakBuilder builder;
  Bytes bytes;
  // Cleared by the tests that cut or delete the archive themselves.
  bool checkArchive = true;
};

TEST_F(CoreRealFaults, DevFullAsOutputEndsWithDiskFull) {
  Session s;
  ListAndSelect(s, kBig);
  // Opening /dev/full succeeds and writing to it fails for lack of space, so the error comes from
  // the write and not from creating the output.
  EXPECT_TRUE(IsFatalReport(s.Save("/dev/full"), 112));
}

TEST_F(CoreRealFaults, SmallFileSystemFillsUpDuringTheCopy) {
  const std::string mnt = MakeDir("small-fs");
  TmpfsMount mounted(mnt, "size=16k");
  if (!mounted.failure().empty()) GTEST_SKIP() << mounted.failure();
  const std::string out = mnt + "/big.ogg";
  Session s;
  ListAndSelect(s, kBig);
  const Outcome got = s.Save(out);
  // The write that finds the disk full fails (112) or moves fewer bytes (101).
  ASSERT_TRUE(got.ended);
  // A code other than 101 is compared with 112, so a third code fails here.
  EXPECT_TRUE(IsFatalReport(got, got.code == 101 ? 101 : 112));
  // What was written before stays: the start of the entry, and only that.
  const Bytes written = paktest::ReadFile(out);
  const Bytes entry = EntryData(kBig);
  // Both bounds matter: std::equal over an empty output would pass, and a complete output would
  // mean that the disk never filled up.
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), entry.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), entry.begin()));
}

TEST_F(CoreRealFaults, FullFileSystemKeepsTheEmptyOutput) {
  const std::string mnt = MakeDir("full-fs");
  TmpfsMount mounted(mnt, "size=16k");
  if (!mounted.failure().empty()) GTEST_SKIP() << mounted.failure();
  // Fill it to the last block.
  {
    const Bytes block(4096, 0xAA);
    std::FILE* f = std::fopen((mnt + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  const std::string out = mnt + "/small.ogg";
  Session s;
  ListAndSelect(s, kSmall);
  EXPECT_TRUE(IsFatalReport(s.Save(out), 112));
  // An empty file needs no data block, so creating it works on the full disk and the first write
  // is what fails. The output left behind is therefore there but has no bytes.
  EXPECT_TRUE(paktest::FileExists(out));
  EXPECT_EQ(paktest::ReadFile(out), Bytes{});
}

TEST_F(CoreRealFaults, ReadOnlyFileSystemRefusesTheOutput) {
  const std::string mnt = MakeDir("ro-fs");
  TmpfsMount mounted(mnt, "ro");
  if (!mounted.failure().empty()) GTEST_SKIP() << mounted.failure();
  Session s;
  ListAndSelect(s, kSmall);
  EXPECT_TRUE(IsFatalReport(s.Save(mnt + "/small.ogg"), 19));
  EXPECT_FALSE(paktest::FileExists(mnt + "/small.ogg"));
}

TEST_F(CoreRealFaults, OutputFolderWithoutWritePermission) {
  const std::string locked = MakeDir("locked");
  paktest::Unwritable guard(locked);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
  Session s;
  ListAndSelect(s, kSmall);
  EXPECT_TRUE(IsFatalReport(s.Save(locked + "/small.ogg"), 5));
  EXPECT_FALSE(paktest::FileExists(locked + "/small.ogg"));
}

TEST_F(CoreRealFaults, UnwritableOutputFileIsLeftAsItWas) {
  const std::string out = dir.File("keep.ogg");
  const Bytes before = {'k', 'e', 'e', 'p'};
  paktest::WriteFile(out, before);
  paktest::Unwritable guard(out);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
  Session s;
  ListAndSelect(s, kSmall);
  EXPECT_TRUE(IsFatalReport(s.Save(out), 5));
  // The refused open must come without emptying the file, so the four old bytes are still there.
  EXPECT_EQ(paktest::ReadFile(out), before);
}

TEST_F(CoreRealFaults, OutputFolderMissing) {
  Session s;
  ListAndSelect(s, kSmall);
  EXPECT_TRUE(IsFatalReport(s.Save(dir.File("no-such-folder/small.ogg")), 3));
}

TEST_F(CoreRealFaults, ReadOnlyArchiveListsSelectsAndSaves) {
  paktest::Unwritable guard(archive);
  if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
  Session s;
  ASSERT_FALSE(s.List(archive).ended);
  EXPECT_EQ(s.window.rows, (std::vector<std::string>{"small.ogg", "big.ogg"}));
  for (int row : {kSmall, kBig}) {
    const std::string out = dir.File("out" + std::to_string(row));
    const Outcome selected = s.Select(row);
    ASSERT_FALSE(selected.ended) << selected.report;
    const Outcome saved = s.Save(out);
    ASSERT_FALSE(saved.ended) << saved.report;
    EXPECT_EQ(paktest::ReadFile(out), EntryData(row));
  }
}

TEST_F(CoreRealFaults, ArchiveDeletedBetweenListingAndSelecting) {
  checkArchive = false;
  Session s;
  ASSERT_FALSE(s.List(archive).ended);
  ASSERT_EQ(::unlink(archive.c_str()), 0);
  // On Linux a file that is still open outlives its unlink. Code 2 therefore shows that Select
  // opens the archive again by its path.
  EXPECT_TRUE(IsFatalReport(s.Select(kSmall), 2));
}

TEST_F(CoreRealFaults, ArchiveDeletedBetweenSelectingAndSavingCreatesNoOutput) {
  checkArchive = false;
  Session s;
  ListAndSelect(s, kSmall);
  ASSERT_EQ(::unlink(archive.c_str()), 0);
  EXPECT_TRUE(IsFatalReport(s.Save(dir.File("small.ogg")), 2));
  // Holds only if Save opens the archive before it creates the output.
  EXPECT_FALSE(paktest::FileExists(dir.File("small.ogg")));
}

// Truncated after the lookup: the copy takes what is there, without error.
TEST_F(CoreRealFaults, ArchiveTruncatedBetweenSelectingAndSaving) {
  checkArchive = false;
  struct Cut {
    int row;
    std::ptrdiff_t keep;  // bytes of the entry left in the file; negative: cut before it
  };
  // The output file is the same in every round, so the -100 round, which follows one that wrote
  // 699 bytes, also shows that Save empties an existing output.
  for (const Cut cut : {Cut{kSmall, 0}, Cut{kSmall, 1}, Cut{kSmall, 699}, Cut{kSmall, -100},
                        Cut{kBig, 1023}, Cut{kBig, 1024}, Cut{kBig, 1025}, Cut{kBig, 20000}, Cut{kBig, -1}}) {
    SCOPED_TRACE("row " + std::to_string(cut.row) + " keeping " + std::to_string(cut.keep));
    paktest::WriteFile(archive, bytes);
    Session s;
    ListAndSelect(s, cut.row);
    const auto at = builder.DataOffsetOf(static_cast<std::size_t>(cut.row));
    // The cut comes after Select, so Save works with the offset and size found in the full file.
    // With 699 kept, the last byte of the small entry is missing; with -100 the file ends 100
    // bytes before the entry and the output is empty.
    ASSERT_EQ(::truncate(archive.c_str(), at + cut.keep), 0);
    const std::string out = dir.File("cut.ogg");
    const Outcome saved = s.Save(out);
    EXPECT_FALSE(saved.ended) << saved.report;
    const Bytes entry = EntryData(cut.row);
    EXPECT_EQ(paktest::ReadFile(out), Bytes(entry.begin(), entry.begin() + std::max<std::ptrdiff_t>(cut.keep, 0)));
    EXPECT_EQ(paktest::ReadFile(archive), Bytes(bytes.begin(), bytes.begin() + at + cut.keep));
  }
}

// Names of the archive that are other texts than the listed path.
struct SameFileCase {
  const char* name;
  // Called in the test after SetUp has written the archive, as a hard link needs an existing file.
  // Returns the path to save to.
  std::string (*make)(const paktest::TempDir& dir, const std::string& archive);
};

const SameFileCase kSameFile[] = {
    {"SamePath", [](const paktest::TempDir&, const std::string& a) { return a; }},
    {"DotInPath", [](const paktest::TempDir& d, const std::string&) { return d.path() + "/./02"; }},
    {"DotDotInPath",
     [](const paktest::TempDir& d, const std::string&) {
       return d.path() + "/../" + fs::path(d.path()).filename().string() + "/02";
     }},
    {"DoubleSlash", [](const paktest::TempDir& d, const std::string&) { return d.path() + "//02"; }},
    {"HardLink",
     [](const paktest::TempDir& d, const std::string& a) {
       // A hard link is a second name of equal standing, with nothing in the path to resolve.
       // Comparing paths, even resolved ones, cannot find it; the files themselves must be
       // compared.
       fs::create_hard_link(a, d.File("hard.ogg"));
       return d.File("hard.ogg");
     }},
    {"SymbolicLink",
     [](const paktest::TempDir& d, const std::string& a) {
       fs::create_symlink(a, d.File("soft.ogg"));
       return d.File("soft.ogg");
     }},
    {"LinkedFolder",
     [](const paktest::TempDir& d, const std::string&) {
       // The link lies in the folder it points to, so the file name is the archive's own and only
       // the folder part differs.
       fs::create_directory_symlink(d.path(), d.File("again"));
       return d.File("again") + "/02";
     }},
};

class SaveOverArchive : public CoreRealFaults, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SaveOverArchive, IsRefusedBeforeAnythingIsEmptied) {
  const std::string out = GetParam().make(dir, archive);
  Session s;
  ListAndSelect(s, kBig);
  // Installed for the save alone, so the calls it holds are those of Save and not of listing or
  // selecting.
  FaultFileApi recorder;
  Outcome saved;
  {
    ScopedFileApi installed(recorder);
    saved = s.Save(out);
  }
  EXPECT_FALSE(saved.ended) << saved.report;
  EXPECT_EQ(s.window.messages, std::vector<std::string>{"Cannot save over the archive"});
  for (const CallRecord& c : recorder.calls()) {
    // Creating the output would empty the archive through its other name before a byte is copied,
    // so the check for the same file has to come earlier.
    EXPECT_NE(c.call, Call::CreateOrEmpty) << "the output was created";
    EXPECT_NE(c.call, Call::Write);
  }
  // Saving elsewhere still works afterwards.
  const Outcome again = s.Save(dir.File("elsewhere.ogg"));
  EXPECT_FALSE(again.ended) << again.report;
  EXPECT_EQ(paktest::ReadFile(dir.File("elsewhere.ogg")), EntryData(kBig));
}

INSTANTIATE_TEST_SUITE_P(Paths, SaveOverArchive, ::testing::ValuesIn(kSameFile),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers at the ends of the signed 32-bit range: every outcome is bounded
// work, no hang and no overflow. `rows` is what the listing writes.
struct ExtremeListing {
  const char* name;
  int32_t entryCount;
  int32_t code;  // 0: the listing returns
  std::vector<std::string> rows;
};

const ExtremeListing kExtremeListings[] = {
    // Two entries and the slot after them, then the file ends: the slot
    // lists as a nameless entry, the next read comes back short.
    {"CountMaxOverShortFile", 0x7FFFFFFF, 100, {"a.ogg", "b.ogg", ""}},
    {"CountReachingPast2To31", 0x02000000, 100, {"a.ogg", "b.ogg", ""}},
    {"CountMinListsNothing", INT32_MIN, 0, {}},
    {"CountMinusOneListsNothing", -1, 0, {}},
};

class ExtremeCount : public ::testing::TestWithParam<ExtremeListing> {};

TEST_P(ExtremeCount, ListingIsBoundedByTheFile) {
  const ExtremeListing& c = GetParam();
  paktest::TempDir dir;
  const Bytes bytes = PakBuilder().Add("a.ogg", {}).Add("b.ogg", {}).EntryCount(c.entryCount).Build();
  paktest::WriteFile(dir.File("02"), bytes);
  Session s;
  s.window.rows = {"old0", "old1", "old2", "old3", "old4"};
  // With the limit of 100 calls, a loop that follows the count alone stops early instead of
  // running through millions of slots.
  FaultFileApi bounded(Fault::None(), 100);
  Outcome listed;
  {
    ScopedFileApi installed(bounded);
    listed = s.List(dir.File("02"));
  }
  if (c.code == 0) {
    EXPECT_FALSE(listed.ended) << listed.report;
    EXPECT_EQ(s.window.rows, c.rows);
  } else {
    EXPECT_TRUE(IsFatalReport(listed, c.code));
    std::vector<std::string> rows = c.rows;
    // A listing that ends early has replaced rows 0 to 2 and leaves the rest. The expected tail is
    // taken from the window, so this compares the three written rows, and the next check compares
    // the total: 3 written and 2 left make 5.
    rows.insert(rows.end(), s.window.rows.begin() + static_cast<std::ptrdiff_t>(rows.size()), s.window.rows.end());
    EXPECT_EQ(s.window.rows, rows);
    EXPECT_EQ(s.window.rows.size(), 5u);
  }
  EXPECT_EQ(s.window.fileCountText, std::to_string(c.entryCount) + " files in archive");
  // Header pass 3 calls, directory pass open, seek, close and a read and a
  // seek per slot that the file holds.
  EXPECT_LE(bounded.calls().size(), 3u + 3u + 2u * (c.rows.size() + 1));
  EXPECT_EQ(paktest::ReadFile(dir.File("02")), bytes);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ExtremeCount, ::testing::ValuesIn(kExtremeListings),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExtremeEntry {
  const char* name;
  std::optional<int32_t> storedSize, dataOffset, slotAfter;
  int row;              // row looked up (need not be listed)
  int32_t selectCode;   // 0: the lookup returns
  int32_t shownSize;    // the size it shows
  // A negative value means that no save is tried, as in the cases whose lookup already ends the
  // program.
  int32_t saveCode;     // 0: the save returns
  bool copiesToEnd;     // the output is the file from the entry's data on, else empty
};

// A stored size of 0 makes the lookup subtract the entry's offset from the next one in wrapping
// 32-bit arithmetic: 2^31 - 160 shows 0x7FFFFF60, (2^31 + 50) - 100 shows 0x7FFFFFCE, and 50 - 100
// shows -50. A negative size copies nothing and is no error. An offset past the end of the file
// also gives an empty output, since a read there returns no bytes, while a negative offset ends
// the save with 131.
const ExtremeEntry kExtremeEntries[] = {
    {"OffsetAndSizeMax", 0x7FFFFFFF, 0x7FFFFFFF, {}, 0, 0, 0x7FFFFFFF, 0, false},
    {"OffsetJustBelow2To31", 4096, 0x7FFFFC00, {}, 0, 0, 4096, 0, false},
    {"OffsetAt2To31", 10, INT32_MIN, {}, 0, 0, 10, 131, false},
    {"OffsetMinusOne", 10, -1, {}, 0, 0, 10, 131, false},
    {"SizeMin", INT32_MIN, {}, {}, 0, 0, INT32_MIN, 0, false},
    // The data start at 160; the next offset 2^31 (read as INT32_MIN).
    {"DerivedSizeNearMax", 0, {}, INT32_MIN, 0, 0, 0x7FFFFF60, 0, true},
    {"DerivedSizeWraps", 0, 100, INT32_MIN + 50, 0, 0, 0x7FFFFFCE, 0, true},
    {"DerivedSizeNegative", 0, 100, 50, 0, 0, -50, 0, false},
    // Slot positions of rows far beyond the list.
    {"RowBelow2To31", 5, {}, {}, (1 << 25) - 2, 100, 0, -1, false},
    {"RowAt2To31", 5, {}, {}, (1 << 25) - 1, 131, 0, -1, false},
};

class ExtremeEntryTest : public ::testing::TestWithParam<ExtremeEntry> {};

TEST_P(ExtremeEntryTest, LookupAndCopyAreBounded) {
  const ExtremeEntry& c = GetParam();
  paktest::EntrySpec e;
  e.name = "x.ogg";
  e.data = Pattern(3000, 9);
  e.storedSize = c.storedSize;
  e.dataOffset = c.dataOffset;
  PakBuilder b;
  b.Add(e);
  if (c.slotAfter) b.SlotAfterLast(*c.slotAfter);
  const Bytes bytes = b.Build();
  paktest::TempDir dir;
  paktest::WriteFile(dir.File("02"), bytes);
  Session s;
  ASSERT_FALSE(s.List(dir.File("02")).ended);
  FaultFileApi bounded(Fault::None(), 100);
  // Declared after the session, so it is destroyed first and the session ends with the previous
  // api in place.
  ScopedFileApi installed(bounded);
  const Outcome selected = s.Select(c.row);
  if (c.selectCode != 0) {
    EXPECT_TRUE(IsFatalReport(selected, c.selectCode));
  } else {
    ASSERT_FALSE(selected.ended) << selected.report;
    EXPECT_EQ(s.window.fileSizeText, "Current file size " + std::to_string(c.shownSize));
  }
  if (c.saveCode >= 0) {
    const Outcome saved = s.Save(dir.File("out.ogg"));
    if (c.saveCode != 0) {
      EXPECT_TRUE(IsFatalReport(saved, c.saveCode));
    } else {
      EXPECT_FALSE(saved.ended) << saved.report;
      // Select leaves the offset in pak::SelectedEntry. It is used as an index only in the
      // copiesToEnd cases, because in others it is negative or beyond the end of bytes.
      const Bytes expected = c.copiesToEnd ? Bytes(bytes.begin() + pak::SelectedEntry.offset, bytes.end()) : Bytes{};
      EXPECT_EQ(paktest::ReadFile(dir.File("out.ogg")), expected);
    }
  }
  EXPECT_EQ(paktest::ReadFile(dir.File("02")), bytes);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ExtremeEntryTest, ::testing::ValuesIn(kExtremeEntries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reltest
