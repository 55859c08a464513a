// The three handlers against real archive files, with a fake window, the
// recording seam where the system calls matter, and the fatal end trapped.
#include "shell/core/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libpak/pak_format.h"
#include "shell/core/record_file.h"
#include "tests/support/fake_window.h"
#include "tests/support/fatal_report.h"
#include "tests/support/fatal_trap.h"
#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/row_name.h"
#include "tests/support/temp_dir.h"

namespace {

using paktest::Call;
using paktest::FatalEnd;
using paktest::InstalledFaultFileApi;
using paktest::Bytes;
using paktest::PakBuilder;
using Rows = std::vector<std::string>;

// Sizes grow with the position: 13, 16, 19 bytes and so on, each with its own pattern. A test can
// thus tell entries apart even when their names are equal, and one below relies on the 13 of the
// first.
PakBuilder Named(const Rows& names) {
  PakBuilder b;
  uint32_t seed = 1;
  for (const std::string& n : names) {
    b.Add(n, paktest::Pattern(10 + seed * 3, seed));
    ++seed;
  }
  return b;
}

// A test drives the handlers through Open, Select and Save. Each first sets what the fake window
// will answer, then runs the handler inside the trap. An empty result means that the handler
// returned; otherwise the result holds the code and text of the fatal end.
class HandlerTest : public testing::Test {
 protected:
  // The handlers keep state outside any object, such as pak::SelectedEntry, so it is cleared on
  // both sides of a test.
  void SetUp() override { pak::ResetHandlerState(); }
  // The reset comes before the files are read back, because a fatal end leaves the handler without
  // unwinding and its files may still be open.
  void TearDown() override {
    pak::ResetHandlerState();
    // The handlers only ever read an archive.
    for (const auto& [path, bytes] : written) {
      // Some tests delete their archive on purpose; there is nothing to compare then.
      if (paktest::FileExists(path)) {
        EXPECT_EQ(paktest::ReadFile(path), bytes) << path << " changed";
      }
    }
  }

  // Writes an archive (or rewrites it, as another program would).
  std::string Write(const Bytes& bytes, const std::string& name = "02") {
    const std::string path = dir.File(name);
    paktest::WriteFile(path, bytes);
    // Keyed by path, so rewriting an archive also replaces the bytes TearDown expects.
    written[path] = bytes;
    return path;
  }
  std::string Write(const PakBuilder& b, const std::string& name = "02") { return Write(b.Build(), name); }

  std::optional<FatalEnd> Open(const std::string& path) {
    window.AnswerOpen(path);
    return trap.Run([&] { pak::OpenArchive(window); });
  }
  // Lists `path`, which must list cleanly.
  void List(const std::string& path) {
    // ASSERT leaves only this helper, not the calling test, which goes on with its next line.
    const auto end = Open(path);
    ASSERT_FALSE(end) << "fatal " << end->code;
  }
  // Moving the fake window's row and running the lookup are separate steps. A test that calls
  // window.Select directly changes the current row without a lookup.
  std::optional<FatalEnd> Select(int k) {
    window.Select(k);
    return trap.Run([&] { pak::SelectEntry(window); });
  }
  std::optional<FatalEnd> Save(const std::string& out) {
    window.AnswerSave(out);
    return trap.Run([&] { pak::SaveEntry(window); });
  }

  paktest::TempDir dir;
  paktest::FakeWindow window;
  paktest::FatalTrap trap;
  // What each archive must still contain at the end, by path.
  std::map<std::string, Bytes> written;
};

// ---- Listing ---------------------------------------------------------------

TEST_F(HandlerTest, ListingShowsCountAndNamesInDirectoryOrder) {
  PakBuilder b = Named({"intro.ogg", "battle.ogg", "battle.ogg"});
  b.Add({"", paktest::Pattern(4), 0, {}, {}});  // NameLength 0
  b.Add({"abcdefghijklmnopqrstuvwxyz", paktest::Pattern(4), 30, {}, {}});
  b.Add({std::string("cut\0here", 8), paktest::Pattern(4), 8, {}, {}});
  // Set to something other than 0 beforehand, so that the reset done by the listing is visible.
  window.fileSizeText = "Current file size 1234";
  List(Write(b));
  EXPECT_EQ(window.fileCountText, "6 files in archive");
  // The three odd names: length 0 gives an empty row, a stated length of 30 is cut to 23
  // characters (a to w), and a name with a zero byte inside shows only what stands before it.
  EXPECT_EQ(window.rows, (Rows{"intro.ogg", "battle.ogg", "battle.ogg", "", "abcdefghijklmnopqrstuvw", "cut"}));
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
  EXPECT_TRUE(window.messages.empty());
}

// Two archives listed one after the other, and the rows and count text expected after the second.
struct RelistRow {
  const char* what;
  Rows first, second;
  Rows rows;
  const char* countText;
};
// GoogleTest finds this by argument lookup and prints the case by its description instead of its
// raw bytes.
void PrintTo(const RelistRow& row, std::ostream* os) { *os << row.what; }

class Relisting : public HandlerTest, public testing::WithParamInterface<RelistRow> {};

// Rows are replaced one by one from the top; rows an earlier, longer archive
// left beyond the new count are removed, so the list names only entries of
// the archive just listed (kept by the original: a mended fault).
TEST_P(Relisting, ShowsExactlyTheNewNames) {
  const RelistRow& r = GetParam();
  // Two file names, so both archives stay on disk and TearDown compares both.
  List(Write(Named(r.first), "first"));
  List(Write(Named(r.second), "second"));
  EXPECT_EQ(window.rows, r.rows);
  EXPECT_EQ(window.fileCountText, r.countText);
}

// The cases cover an equal, a smaller and a larger second count, and zero on either side. The
// count text has no singular form: one entry reads "1 files".
INSTANTIATE_TEST_SUITE_P(
    Rows, Relisting,
    testing::Values(RelistRow{"same twice", {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, "3 files in archive"},
                    RelistRow{"fewer after more", {"a", "b", "c", "d"}, {"x", "y"}, {"x", "y"},
                              "2 files in archive"},
                    RelistRow{"more after fewer", {"a"}, {"x", "y", "z"}, {"x", "y", "z"}, "3 files in archive"},
                    RelistRow{"none after some", {"a", "b"}, {}, {}, "0 files in archive"},
                    RelistRow{"one after none", {}, {"x"}, {"x"}, "1 files in archive"}),
    paktest::ByWhat());

// Replacing or removing the selected row leaves the list without a
// selection; the listing itself selects nothing.
TEST_F(HandlerTest, ListingReplacesOrRemovesTheSelectedRow) {
  const std::string longer = Write(Named({"a", "b", "c", "d"}), "long");
  const std::string shorter = Write(Named({"x", "y"}), "short");
  List(longer);
  // Row 1 lies within the two rows of the shorter archive, so it is replaced. Row 3, selected
  // further down, lies beyond them and is removed.
  window.Select(1);
  List(shorter);
  EXPECT_EQ(window.currentIndex, -1);
  List(longer);
  window.Select(3);
  List(shorter);
  EXPECT_EQ(window.currentIndex, -1);
  EXPECT_EQ(window.rows, (Rows{"x", "y"}));
}

class NotAPakFile : public HandlerTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(NotAPakFile, IsReportedAndLeavesTheEarlierListing) {
  const std::string good = Write(Named({"a", "b"}), "good");
  List(good);
  // A selection and a finished lookup must exist, so that the test can show the refusal leaves
  // both alone.
  ASSERT_FALSE(Select(1));
  const pak::SelectedEntryRecord selected = pak::SelectedEntry;
  PakBuilder bad = Named({"x"});
  bad.Signature(GetParam());
  const std::string badPath = Write(bad, "bad");

  // Installed only now, so the recorded calls are those of the refused file alone.
  InstalledFaultFileApi api;
  EXPECT_FALSE(Open(badPath));
  std::vector<Call> ops;
  for (const auto& c : api.calls()) ops.push_back(c.call);
  EXPECT_EQ(ops, (std::vector<Call>{Call::OpenExisting, Call::Read, Call::Close}));  // closed again
  EXPECT_EQ(window.messages, Rows{"Not a pak file"});
  EXPECT_EQ(window.rows, (Rows{"a", "b"}));
  EXPECT_EQ(window.fileCountText, "2 files in archive");
  // The size text is the exception: it is reset although the selection and the looked-up entry
  // stay.
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
  // The dialog keeps the refused path, so the window's file name is not a sign of which archive is
  // listed.
  EXPECT_EQ(window.openFileName, badPath);
  EXPECT_EQ(window.currentIndex, 1);
  EXPECT_TRUE(window.saveEnabled);
  EXPECT_EQ(pak::SelectedEntry.offset, selected.offset);
  EXPECT_EQ(pak::SelectedEntry.size, selected.size);
}

INSTANTIATE_TEST_SUITE_P(Rows, NotAPakFile,
                         testing::Values(0x204B4150u,    // "PAK "
                                         0x006B6170u,    // "pak\0"
                                         0x706B6120u,    // " akp"
                                         0x00000000u));

class ShortHeader : public HandlerTest, public testing::WithParamInterface<int> {};

// A file shorter than the header fails on the read, before any signature test.
TEST_P(ShortHeader, IsTheReadPastEndErrorNotARefusal) {
  // Cuts a good archive to the given length. The header read asks for 8 bytes, so the lengths 0 to
  // 7 are all those that fall short.
  const Bytes whole = Named({"a"}).Build();
  const auto end = Open(Write(Bytes(whole.begin(), whole.begin() + GetParam())));
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(100, *end), "");
  EXPECT_TRUE(window.messages.empty());
  // The size text is already reset when the read fails.
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortHeader, testing::Range(0, 8));

// Rows are replaced as entries are read, and surplus rows go only after the last one. A failure at
// entry 1 therefore leaves new0 on top of the old rows, and old3 is still there.
TEST_F(HandlerTest, TruncatedDirectoryFailsAtTheFirstMissingEntry) {
  List(Write(Named({"old0", "old1", "old2", "old3"}), "old"));
  // Entry 1 starts at byte 32 + 64 = 96. With 120 bytes in the file, only 24 of the 32 bytes its
  // read asks for are present.
  const Bytes whole = Named({"new0", "new1", "new2"}).Build();
  // Entry 1's first half ends at byte 128; cut inside it.
  const auto end = Open(Write(Bytes(whole.begin(), whole.begin() + 120), "cut"));
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(100, *end), "");
  // The count is shown before any entry is read, so it already belongs to the new archive.
  EXPECT_EQ(window.fileCountText, "3 files in archive");
  EXPECT_EQ(window.rows, (Rows{"new0", "old1", "old2", "old3"}));
}

TEST_F(HandlerTest, ListingReadsOnlyTheFirstHalfOfEachEntry) {
  // 32 bytes of header, 64 for entry 0 and 32 for the half of entry 1 that holds its name, 128 in
  // all. The size and offset fields of entry 1 are missing, and listing does not need them.
  const Bytes whole = Named({"a", "b"}).Build();
  // The file ends right after the first half of the last entry.
  List(Write(Bytes(whole.begin(), whole.begin() + 32 + 64 + 32)));
  EXPECT_EQ(window.rows, (Rows{"a", "b"}));
}

TEST_F(HandlerTest, CountBeyondTheDirectoryListsWhateverLiesThere) {
  PakBuilder b;
  // The data has to be this long: slots 1 to 3 start at bytes 96, 160 and 224, and the last read
  // ends at 256. In a smaller file the listing would end with a read past the end.
  b.Add("only", paktest::Pattern(400));
  b.EntryCount(4);
  List(Write(b));
  EXPECT_EQ(window.fileCountText, "4 files in archive");
  EXPECT_EQ(window.rows.size(), 4u);
  // Only the first row has a defined name; the others come from whatever bytes lie in those slots.
  EXPECT_EQ(window.rows[0], "only");
}

// A count below zero acts like zero for the rows, so those of the first archive all go, but the
// text shows the number as it was stored.
TEST_F(HandlerTest, NegativeCountIsShownAndListsNothing) {
  List(Write(Named({"a"}), "first"));
  PakBuilder b = Named({"x"});
  b.EntryCount(-5);
  InstalledFaultFileApi api;
  List(Write(b, "second"));
  EXPECT_EQ(window.fileCountText, "-5 files in archive");
  EXPECT_EQ(window.rows, Rows{});
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Read), (std::vector<uint32_t>{8}));  // no entry read
}

TEST_F(HandlerTest, MissingArchiveEndsWithCode2) {
  // A leftover size, to show that the reset happens even when the archive cannot be opened.
  window.fileSizeText = "Current file size 9";
  const auto end = Open(dir.File("vanished"));
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(2, *end), "");
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
}

TEST_F(HandlerTest, CancelledOpenChangesNothingAndTouchesNoFile) {
  List(Write(Named({"a", "b"})));
  ASSERT_FALSE(Select(0));
  // The size from the lookup must survive: an accepted dialog resets this text, a cancelled one
  // does not.
  const std::string sizeText = window.fileSizeText;
  InstalledFaultFileApi api;
  window.CancelOpen();
  EXPECT_FALSE(trap.Run([&] { pak::OpenArchive(window); }));
  EXPECT_TRUE(api.calls().empty());
  EXPECT_EQ(window.openFileName, "");
  EXPECT_EQ(window.rows, (Rows{"a", "b"}));
  EXPECT_EQ(window.fileCountText, "2 files in archive");
  EXPECT_EQ(window.fileSizeText, sizeText);
}

// Two opens, one seek and one 32-byte read per entry, nothing buffered.
TEST_F(HandlerTest, ListingReadsHeaderAndDirectoryThroughTwoOpens) {
  const std::string path = Write(Named({"a", "b", "c"}));
  InstalledFaultFileApi api;
  List(path);
  std::vector<Call> ops;
  for (const auto& c : api.calls()) ops.push_back(c.call);
  // The first open covers only the header; the second walks the directory. A seek also follows the
  // last entry's read, so there are four seeks for three reads.
  EXPECT_EQ(ops, (std::vector<Call>{Call::OpenExisting, Call::Read, Call::Close, Call::OpenExisting, Call::Seek,
                                    Call::Read, Call::Seek, Call::Read, Call::Seek, Call::Read, Call::Seek,
                                    Call::Close}));
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Read), (std::vector<uint32_t>{8, 32, 32, 32}));
  // Entry k starts at 32 + 64k, which gives 32, 96 and 160. The last seek, to 224, is the position
  // after entry 2 and has no read behind it.
  EXPECT_EQ(paktest::SeekDistances(api.calls()), (std::vector<int32_t>{32, 96, 160, 224}));
  EXPECT_EQ(api.calls()[0].path, path);
  EXPECT_EQ(api.calls()[3].path, path);
}

// ---- Size lookup -------------------------------------------------------------

struct LookupRow {
  int k;
  int32_t storedSize;
  std::vector<int32_t> seeks;  // byte positions, in order
};

class LookupOrder : public HandlerTest, public testing::WithParamInterface<LookupRow> {};

TEST_P(LookupOrder, ReadsOffsetThenSizeThenNextOnlyForZero) {
  const LookupRow& r = GetParam();
  PakBuilder b = Named({"a", "b"});
  // Entry c holds 50 bytes and d follows directly, so the stored size and the distance between the
  // two offsets both come to 50. Only the seeks tell which way was taken.
  b.Add({"c", paktest::Pattern(50), {}, r.storedSize, {}});
  b.Add("d", paktest::Pattern(20));
  List(Write(b));
  InstalledFaultFileApi api;
  ASSERT_FALSE(Select(r.k));
  EXPECT_EQ(paktest::SeekDistances(api.calls()), r.seeks);
  // Each seek is followed by one read of 4 bytes, a single field.
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Read), std::vector<uint32_t>(r.seeks.size(), 4));
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::OpenExisting), 1);
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::Close), 1);
  EXPECT_EQ(pak::SelectedEntry.size, 50);
}

// For row 2, DataOffset is at 192 and StoredSize at 184. With a stored size of 0 the lookup goes
// on to 256, the DataOffset of entry 3.
INSTANTIATE_TEST_SUITE_P(Rows, LookupOrder,
                         testing::Values(LookupRow{2, 50, {64 * 2 + 64, 64 * 2 + 56}},
                                         LookupRow{2, 0, {64 * 2 + 64, 64 * 2 + 56, 64 * 2 + 128}}));

TEST_F(HandlerTest, LookupOfEntryZeroReadsBytes64And56And128) {
  PakBuilder b;
  b.Add({"z", paktest::Pattern(30), {}, 0, {}});
  b.Add("n", paktest::Pattern(5));
  List(Write(b));
  InstalledFaultFileApi api;
  ASSERT_FALSE(Select(0));
  // The slot of entry 0 starts at 32: its offset field lies 32 bytes in, its size field 24 bytes
  // in, and the next entry's offset field 64 bytes after its own. The offset is read first
  // although it lies behind the size.
  EXPECT_EQ(paktest::SeekDistances(api.calls()), (std::vector<int32_t>{64, 56, 128}));
}

// The fields stored in two neighbouring entries, and the size and text the lookup makes of them.
// nextOffset matters only when storedSize is 0.
struct SizeRow {
  const char* what;
  int32_t storedSize;
  int32_t offset, nextOffset;
  int32_t size;
  const char* text;
};
void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.what; }

class LookupSize : public HandlerTest, public testing::WithParamInterface<SizeRow> {};

TEST_P(LookupSize, StoresOffsetAndSizeAndShowsTheSize) {
  const SizeRow& r = GetParam();
  PakBuilder b;
  // The entries carry no data. The lookup reads directory fields only, so the offsets may point
  // anywhere, even below zero.
  b.Add({"e", {}, {}, r.storedSize, r.offset});
  b.Add({"next", {}, {}, 1, r.nextOffset});
  List(Write(b));
  ASSERT_FALSE(Select(0));
  EXPECT_EQ(pak::SelectedEntry.offset, r.offset);
  EXPECT_EQ(pak::SelectedEntry.size, r.size);
  EXPECT_EQ(window.fileSizeText, r.text);
  EXPECT_TRUE(window.saveEnabled);
}

// A stored size other than 0 is taken as it is, also when negative. Otherwise the size is
// nextOffset - offset: 4096 - 1000 = 3096, and 400 - 1000 = -600. In the last case 5 + 2147483648
// = 2147483653 does not fit into 32 bits and wraps to -2147483643.
INSTANTIATE_TEST_SUITE_P(
    Rows, LookupSize,
    testing::Values(SizeRow{"stored", 700, 1000, 5, 700, "Current file size 700"},
                    SizeRow{"stored negative", -12, 1000, 5, -12, "Current file size -12"},
                    SizeRow{"derived", 0, 1000, 4096, 3096, "Current file size 3096"},
                    SizeRow{"derived equal", 0, 1000, 1000, 0, "Current file size 0"},
                    SizeRow{"derived negative", 0, 1000, 400, -600, "Current file size -600"},
                    SizeRow{"derived wraps", 0, -2147483647 - 1, 5, -2147483643, "Current file size -2147483643"}),
    paktest::ByWhat());

TEST_F(HandlerTest, LastEntryWithSizeZeroTakesTheSlotAfterTheDirectory) {
  PakBuilder b = Named({"a"});
  b.Add({"last", paktest::Pattern(10), {}, 0, 5000});
  // The slot behind the last entry stands in for a next entry: 12345 - 5000 = 7345.
  b.SlotAfterLast(12345);
  List(Write(b));
  ASSERT_FALSE(Select(1));
  EXPECT_EQ(pak::SelectedEntry.offset, 5000);
  EXPECT_EQ(pak::SelectedEntry.size, 7345);
}

TEST_F(HandlerTest, LastEntryWithSizeZeroFailsWhenTheArchiveEndsBeforeTheSlotAfter) {
  PakBuilder b = Named({"a"});
  b.Add({"last", {}, {}, 0, 777});
  const Bytes whole = b.Build();
  // The next DataOffset would be bytes 64n + 64 .. 64n + 67 with n = 2.
  List(Write(Bytes(whole.begin(), whole.begin() + 64 * 2 + 66)));
  const auto end = Select(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(100, *end), "");
  EXPECT_TRUE(window.saveEnabled);
  EXPECT_EQ(pak::SelectedEntry.offset, 777);  // stored as soon as it was read
  // The text is written only once the size is known, so it still shows the 0 from the listing.
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
}

// The lookup does not compare the row with EntryCount: it reads the slot
// positions the index gives, whatever lies there.
TEST_F(HandlerTest, LookupReadsTheSlotTheIndexGivesWithoutACountCheck) {
  // One entry; its data starts at byte 160 and covers slots 2 .. 10, where
  // slot 3 reads StoredSize 0 and DataOffset 5000, slot 4 DataOffset 5200.
  Bytes data(600, 0xEE);
  // Slot 3 starts at 32 + 64 * 3 = 224, so its size field is at 248 and its offset field at 256;
  // the offset field of slot 4 is at 320. Subtracting 160, where the data starts, turns file
  // positions into indexes of data. The size is then 5200 - 5000 = 200.
  libpak::WriteU32LE(&data[248 - 160], 0);
  libpak::WriteU32LE(&data[256 - 160], 5000);
  libpak::WriteU32LE(&data[320 - 160], 5200);
  PakBuilder b;
  b.Add("one", data);
  List(Write(b));
  // The list has only row 0; the fake window accepts the index anyway.
  ASSERT_FALSE(Select(3));
  EXPECT_EQ(pak::SelectedEntry.offset, 5000);
  EXPECT_EQ(pak::SelectedEntry.size, 200);
  EXPECT_EQ(window.fileSizeText, "Current file size 200");
}

TEST_F(HandlerTest, LookupEnablesSaveBeforeTouchingTheArchive) {
  const std::string path = Write(Named({"a"}));
  List(path);
  // With the file gone the lookup fails at its open, so whatever changed in the window was done
  // before that.
  std::filesystem::remove(path);
  const auto end = Select(0);
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(2, *end), "");
  EXPECT_TRUE(window.saveEnabled);
}

TEST_F(HandlerTest, EverySelectionReadsTheArchiveAsItIsNow) {
  const std::string path = Write(Named({"a", "b"}));
  List(path);
  ASSERT_FALSE(Select(0));
  // 13 is the size Named gives its first entry.
  EXPECT_EQ(pak::SelectedEntry.size, 13);
  PakBuilder changed;
  changed.Add({"a", {}, {}, 99, 4321});
  changed.Add("b", {});
  // Written to the same path and not listed again; only the lookup can notice the new fields.
  Write(changed);
  ASSERT_FALSE(Select(0));
  EXPECT_EQ(pak::SelectedEntry.offset, 4321);
  EXPECT_EQ(pak::SelectedEntry.size, 99);
  EXPECT_EQ(window.fileSizeText, "Current file size 99");
}

// The handler is also called when the selection goes away. It must then return before it opens the
// archive or enables saving.
TEST_F(HandlerTest, SelectionChangeToNoRowDoesNothing) {
  List(Write(Named({"a"})));
  InstalledFaultFileApi api;
  ASSERT_FALSE(Select(-1));
  EXPECT_TRUE(api.calls().empty());
  EXPECT_FALSE(window.saveEnabled);
  EXPECT_EQ(window.fileSizeText, "Current file size 0");
}

// Selecting and saving keep reading the archive the list came from, after a
// refused file and after a cancelled open dialog.
TEST_F(HandlerTest, LookupReadsTheListedArchiveAfterRefusalOrCancel) {
  PakBuilder good;
  good.Add("a", paktest::Pattern(321));
  const std::string goodPath = Write(good, "good");
  List(goodPath);
  PakBuilder bad = Named({"x"});
  bad.Signature(0);
  // A refusal is a message in the window, not a fatal end, so the trap reports nothing.
  ASSERT_FALSE(Open(Write(bad, "bad")));
  ASSERT_EQ(window.messages.size(), 1u);
  InstalledFaultFileApi api;
  ASSERT_FALSE(Select(0));
  EXPECT_EQ(pak::SelectedEntry.size, 321);
  window.CancelOpen();
  ASSERT_FALSE(trap.Run([&] { pak::OpenArchive(window); }));
  ASSERT_FALSE(Select(0));
  EXPECT_EQ(pak::SelectedEntry.size, 321);
  // One open for each of the two selections. The cancelled dialog between them adds none.
  ASSERT_EQ(paktest::CountOf(api.calls(), Call::OpenExisting), 2);
  for (const auto& c : api.calls()) {
    if (c.call == Call::OpenExisting) {
      EXPECT_EQ(c.path, goodPath);
    }
  }
  // Neither lookup took a standard handle in place of the listed file.
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::StandardHandle), 0);
}

TEST_F(HandlerTest, OnlyTheLookupChangesSelectedEntry) {
  PakBuilder b;
  b.Add("a", paktest::Pattern(100));
  List(Write(b, "first"));
  ASSERT_FALSE(Select(0));
  // A copy, since the handlers work on the global record itself.
  const pak::SelectedEntryRecord before = pak::SelectedEntry;
  List(Write(Named({"x", "y", "z"}), "second"));
  window.CancelOpen();
  ASSERT_FALSE(trap.Run([&] { pak::OpenArchive(window); }));
  window.CancelSave();
  ASSERT_FALSE(trap.Run([&] { pak::SaveEntry(window); }));
  ASSERT_FALSE(Save(dir.File("out.ogg")));
  EXPECT_EQ(pak::SelectedEntry.offset, before.offset);
  EXPECT_EQ(pak::SelectedEntry.size, before.size);
}

// ---- Extraction --------------------------------------------------------------

struct ChunkRow {
  int32_t size;
  std::vector<uint32_t> reads, writes;
};

class SaveChunks : public HandlerTest, public testing::WithParamInterface<ChunkRow> {};

TEST_P(SaveChunks, CopiesTheEntryInChunksOfAtMost1024) {
  const ChunkRow& r = GetParam();
  PakBuilder b;
  // An entry in front moves the data away from the start of the data area, so a copy from a wrong
  // position would give other bytes.
  b.Add("before", paktest::Pattern(33, 1));
  b.Add("entry", paktest::Pattern(static_cast<std::size_t>(r.size), 2));
  b.Add("after", paktest::Pattern(3000, 3));  // what a read past the entry meets
  const std::string archive = Write(b);
  List(archive);
  ASSERT_FALSE(Select(1));
  const std::string out = dir.File("entry.ogg");
  // Installed after the lookup, so the calls below are those of the save.
  InstalledFaultFileApi api;
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(paktest::ReadFile(out), paktest::Pattern(static_cast<std::size_t>(r.size), 2));
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Read), r.reads);
  EXPECT_EQ(paktest::BytesOf(api.calls(), Call::Write), r.writes);
  // The archive is positioned at the entry, then after every chunk.
  std::vector<int32_t> seeks = {b.DataOffsetOf(1)};
  // The position follows the bytes written, not those read. For 1025 bytes the second read asks
  // for 1024 but counts as 1, so the last seek goes to the entry's offset + 1025.
  for (uint32_t w : r.writes) seeks.push_back(seeks.back() + static_cast<int32_t>(w));
  EXPECT_EQ(paktest::SeekDistances(api.calls()), seeks);
  // Guards the indexing below; a shorter list would be read past its end.
  ASSERT_GE(api.calls().size(), 3u);
  EXPECT_EQ(api.calls()[0].call, Call::OpenExisting);  // the archive first
  EXPECT_EQ(api.calls()[0].path, archive);
  EXPECT_EQ(api.calls()[1].call, Call::IsSameFile);  // then the check that it is not the output
  EXPECT_EQ(api.calls()[1].path, out);
  // The output is created last, as creating empties it: by then the archive is known to open and
  // to be another file.
  EXPECT_EQ(api.calls()[2].call, Call::CreateOrEmpty);
  EXPECT_EQ(api.calls()[2].path, out);
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::Close), 2);
  EXPECT_TRUE(window.messages.empty());
}

// An entry under 1024 bytes is read with its exact size, and an empty one still makes one read and
// one write of 0 bytes. From 1024 on each read asks for a full chunk and only the last write is
// cut: 2500 - 2 * 1024 = 452.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SaveChunks,
    testing::Values(ChunkRow{0, {0}, {0}}, ChunkRow{700, {700}, {700}}, ChunkRow{1024, {1024}, {1024}},
                    ChunkRow{1025, {1024, 1024}, {1024, 1}}, ChunkRow{2048, {1024, 1024}, {1024, 1024}},
                    ChunkRow{2500, {1024, 1024, 1024}, {1024, 1024, 452}}),
    [](const testing::TestParamInfo<ChunkRow>& info) { return "Size" + std::to_string(info.param.size); });

class SaveTest : public HandlerTest {
 protected:
  // Lists an archive holding `entry` (after a small first entry) and selects it.
  void SelectEntryOf(PakBuilder& b) {
    archivePath = Write(b);
    archive = b.Build();
    List(archivePath);
    // The last row, so a test adds the entry it wants saved at the end.
    window.Select(static_cast<int>(window.rows.size()) - 1);
    ASSERT_FALSE(Select(window.currentIndex));
  }
  std::string archivePath;
  Bytes archive;
};

TEST_F(SaveTest, CancelledDialogCreatesNothing) {
  PakBuilder b = Named({"a"});
  SelectEntryOf(b);
  InstalledFaultFileApi api;
  window.CancelSave();
  ASSERT_FALSE(trap.Run([&] { pak::SaveEntry(window); }));
  EXPECT_TRUE(api.calls().empty());
  // The dialog was shown, so the handler ran and stopped at the cancelled answer.
  EXPECT_EQ(window.saveShown, 1);
}

TEST_F(SaveTest, NoCurrentRowCreatesNothingAfterTheDialog) {
  PakBuilder b = Named({"a"});
  SelectEntryOf(b);
  // Takes the row away after the lookup. SelectedEntry is still filled, yet without a current row
  // nothing is saved. The dialog comes up all the same, because the row is looked at after it.
  window.Select(-1);
  InstalledFaultFileApi api;
  const std::string out = dir.File("out.ogg");
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(window.saveShown, 1);
  EXPECT_TRUE(api.calls().empty());
  EXPECT_FALSE(paktest::FileExists(out));
}

TEST_F(SaveTest, ReplacesAnExistingFileAndAgainIdentically) {
  PakBuilder b;
  b.Add("track", paktest::Pattern(1500, 4));
  SelectEntryOf(b);
  const std::string out = dir.File("out.wav");
  // Longer than the entry, so bytes left over from the old file would show in the comparison.
  paktest::WriteFile(out, paktest::Pattern(9000, 5));
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(paktest::ReadFile(out), paktest::Pattern(1500, 4));
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(paktest::ReadFile(out), paktest::Pattern(1500, 4));
  EXPECT_EQ(paktest::ReadFile(archivePath), archive);
}

TEST_F(SaveTest, EntryEndingAtTheEndOfTheArchiveIsCopiedExactly) {
  PakBuilder b = Named({"a"});
  // 2049 is two chunks and one byte. The last read asks for more than the archive has left and
  // gets a single byte, which during a copy is no error, unlike in the directory.
  b.Add("last", paktest::Pattern(2049, 6));
  SelectEntryOf(b);
  const std::string out = dir.File("out.ogg");
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(paktest::ReadFile(out), paktest::Pattern(2049, 6));
}

// An entry whose stored size promises more than the archive holds, and how many bytes of it the
// output should get.
struct PastEndRow {
  const char* what;
  int32_t storedSize;
  std::size_t dataPresent;  // bytes of the entry before the archive ends
  int32_t offsetPastEnd;    // 0: the entry's own data; else this far past the end
  std::size_t written;
};
void PrintTo(const PastEndRow& row, std::ostream* os) { *os << row.what; }

class SavePastTheEnd : public SaveTest, public testing::WithParamInterface<PastEndRow> {};

// An entry that runs past the end of the archive: what the reads deliver is
// written, never more; stale chunk bytes are never written.
TEST_P(SavePastTheEnd, WritesWhatTheArchiveHolds) {
  const PastEndRow& r = GetParam();
  // Fill the chunk buffer with another entry's bytes first.
  PakBuilder b;
  // Exactly one chunk, so saving it leaves no part of the buffer untouched and any stale byte
  // would be one of this pattern.
  b.Add("filler", paktest::Pattern(1024, 8));
  paktest::EntrySpec e{"short", paktest::Pattern(r.dataPresent, 9), {}, r.storedSize, {}};
  // The end of the archive: 32 for the header, 64 for each of two entries and the slot behind
  // them, 1024 of filler, then the entry's data. With no data present that is 1248, so an
  // offsetPastEnd of 10 gives 1258.
  if (r.offsetPastEnd != 0) e.dataOffset = static_cast<int32_t>(32 + 64 * 3 + 1024 + r.dataPresent) + r.offsetPastEnd;
  b.Add(e);
  const std::string path = Write(b);
  List(path);
  ASSERT_FALSE(Select(0));
  // This save must come before the one under test, as it is what fills the buffer.
  ASSERT_FALSE(Save(dir.File("filler.ogg")));
  ASSERT_FALSE(Select(1));
  const std::string out = dir.File("out.ogg");
  ASSERT_FALSE(Save(out));
  const Bytes expected = r.offsetPastEnd != 0 ? Bytes{} : paktest::Pattern(r.written, 9);
  EXPECT_EQ(paktest::ReadFile(out), expected);
  EXPECT_EQ(paktest::ReadFile(out).size(), r.written);
}

// In the first two cases the output gets the 1500 and 300 bytes that exist. In the last two the
// data starts beyond the end, once with a size of several chunks and once with less than one, and
// the output is empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, SavePastTheEnd,
    testing::Values(PastEndRow{"1024 or more remain", 5000, 1500, 0, 1500},
                    PastEndRow{"less than 1024 remain", 700, 300, 0, 300},
                    PastEndRow{"offset past the end, large", 4096, 0, 10, 0},
                    PastEndRow{"offset past the end, small", 500, 0, 10, 0}),
    paktest::ByWhat());

TEST_F(SaveTest, NegativeSizeGivesAnEmptyFileAndNeverAsksForMoreThanTheChunk) {
  PakBuilder b;
  b.Add({"neg", paktest::Pattern(100), {}, -5, {}});
  SelectEntryOf(b);
  ASSERT_EQ(pak::SelectedEntry.size, -5);
  InstalledFaultFileApi api;
  const std::string out = dir.File("out.ogg");
  ASSERT_FALSE(Save(out));
  EXPECT_TRUE(paktest::ReadFile(out).empty());
  // Taken as unsigned, -5 would be a request for 4294967291 bytes, far more than the chunk buffer
  // holds.
  for (uint32_t asked : paktest::BytesOf(api.calls(), Call::Read)) EXPECT_LE(asked, 1024u);
}

// The seek to the entry comes after the output is created, so the failure leaves an empty file
// behind. Code 131 reports the negative position.
TEST_F(SaveTest, NegativeOffsetFailsOnTheFirstSeekAfterCreatingTheOutput) {
  PakBuilder b;
  b.Add({"neg", paktest::Pattern(100), {}, 100, -64});
  SelectEntryOf(b);
  const std::string out = dir.File("out.ogg");
  const auto end = Save(out);
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(131, *end), "");
  EXPECT_TRUE(paktest::FileExists(out));
  EXPECT_TRUE(paktest::ReadFile(out).empty());
}

// The counterpart to the test above: the archive is opened before the output is created, so this
// failure leaves no file.
TEST_F(SaveTest, VanishedArchiveFailsBeforeTheOutputIsCreated) {
  PakBuilder b = Named({"a"});
  SelectEntryOf(b);
  std::filesystem::remove(archivePath);
  const std::string out = dir.File("out.ogg");
  const auto end = Save(out);
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(2, *end), "");
  EXPECT_FALSE(paktest::FileExists(out));
}

TEST_F(SaveTest, OutputInAMissingFolderFailsWith3) {
  PakBuilder b = Named({"a"});
  SelectEntryOf(b);
  const auto end = Save(dir.File("nowhere/out.ogg"));
  ASSERT_TRUE(end);
  // 3 stands for a missing folder, as opposed to the 2 reported for a missing file.
  EXPECT_EQ(paktest::FatalReportMismatch(3, *end), "");
}

// Creating the output empties it, so the archive itself is refused.
TEST_F(SaveTest, SavingOverTheArchiveIsRefusedAndLeavesItIntact) {
  PakBuilder b;
  b.Add("track", paktest::Pattern(2000, 4));
  SelectEntryOf(b);
  // The same file by identity, not by the text of its path.
  std::vector<std::string> outs = {archivePath, (std::filesystem::path(dir.path()) / "." / "02").string()};
  // Not every file system has hard links. The error code overload does not throw, and the third
  // path is left out if the link fails.
  std::error_code linkError;
  std::filesystem::create_hard_link(archivePath, dir.File("link.ogg"), linkError);
  if (!linkError) outs.push_back(dir.File("link.ogg"));
  InstalledFaultFileApi api;
  for (const std::string& out : outs) ASSERT_FALSE(Save(out)) << out;
  // One message for each path tried, and no fatal end.
  EXPECT_EQ(window.messages, Rows(outs.size(), "Cannot save over the archive"));
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::CreateOrEmpty), 0);
  EXPECT_EQ(paktest::ReadFile(archivePath), archive);
}

TEST_F(SaveTest, FailedWriteMidCopyEndsWithItsCodeAndKeepsWhatWasWritten) {
  PakBuilder b;
  b.Add("track", paktest::Pattern(3000, 4));
  SelectEntryOf(b);
  InstalledFaultFileApi api;
  // The entry takes three writes: 1024, 1024 and 952 bytes. The failure hits the second, so
  // exactly one chunk is in the output.
  api.FailNth(Call::Write, 2, sysio::kDiskFull);
  const std::string out = dir.File("out.ogg");
  const auto end = Save(out);
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(112, *end), "");
  // Nothing after the failing call.
  ASSERT_FALSE(api.calls().empty());
  // Not even a close follows, as the fatal end leaves the handler on the spot.
  EXPECT_EQ(api.calls().back().call, Call::Write);
  EXPECT_EQ(paktest::CountOf(api.calls(), Call::Write), 2);
  pak::ResetHandlerState();  // the handler was not unwound; release its files
  const Bytes full = paktest::Pattern(3000, 4);
  EXPECT_EQ(paktest::ReadFile(out), Bytes(full.begin(), full.begin() + 1024));
}

// The write itself reports success but takes only 799 of the 800 bytes. The missing byte alone has
// to become error 101.
TEST_F(SaveTest, ShortWriteIsError101) {
  PakBuilder b;
  b.Add("track", paktest::Pattern(800, 4));
  SelectEntryOf(b);
  InstalledFaultFileApi api;
  api.ShortenNth(Call::Write, 1, 799);
  const auto end = Save(dir.File("out.ogg"));
  ASSERT_TRUE(end);
  EXPECT_EQ(paktest::FatalReportMismatch(101, *end), "");
}

// The save copies the last lookup, also out of an archive listed after it.
TEST_F(SaveTest, CopiesTheLastLookupOutOfTheArchiveListedNow) {
  PakBuilder first;
  first.Add("a", paktest::Pattern(40, 1));
  first.Add("b", paktest::Pattern(300, 2));
  SelectEntryOf(first);
  // Offset and size of b in the first archive. The save below applies them to the second one.
  const pak::SelectedEntryRecord looked = pak::SelectedEntry;
  PakBuilder second;
  // Large enough that the looked-up range, which ends at byte 564 of the first archive, lies
  // inside this one too.
  second.Add("other", paktest::Pattern(2000, 3));
  const std::string secondPath = Write(second, "other");
  const Bytes secondBytes = second.Build();
  List(secondPath);
  // Listing replaced the selected row and so cleared the selection, and without a current row the
  // save would stop after the dialog. Only the window's row is set; the lookup does not run again.
  window.Select(1);
  const std::string out = dir.File("out.ogg");
  ASSERT_FALSE(Save(out));
  EXPECT_EQ(paktest::ReadFile(out),
            Bytes(secondBytes.begin() + looked.offset, secondBytes.begin() + looked.offset + looked.size));
}

TEST_F(SaveTest, SuccessfulSaveShowsNothingAndChangesNoControl) {
  PakBuilder b = Named({"a", "b"});
  SelectEntryOf(b);
  // The fake window is a plain copyable object, so its whole state can be kept for the comparison.
  const paktest::FakeWindow before = window;
  ASSERT_FALSE(Save(dir.File("out.ogg")));
  EXPECT_EQ(window.rows, before.rows);
  EXPECT_EQ(window.fileCountText, before.fileCountText);
  EXPECT_EQ(window.fileSizeText, before.fileSizeText);
  EXPECT_EQ(window.currentIndex, before.currentIndex);
  EXPECT_TRUE(window.messages.empty());
}

// The real end of the process in the middle of a copy: exit code = error
// code, the report on standard error, and the output keeps the bytes written
// before the failure. Paths are relative to the working folder, which the
// child process shares.
TEST(SaveDeathTest, FailedWriteEndsTheProcessAndKeepsTheWrittenBytes) {
  // In this style the child runs the test again from the top in a new process, so it builds the
  // archive once more before it reaches the statement. Fixed relative names make both processes
  // use the same files, which a temporary folder of each would not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string archive = "save-death.pak";
  const std::string out = "save-death.ogg";
  PakBuilder b;
  b.Add("track", paktest::Pattern(3000, 4));
  paktest::WriteFile(archive, b.Build());
  // An output from an earlier run must not be mistaken for the one written by the child.
  std::filesystem::remove(out);
  // The fixture and its trap are absent here, so the fatal end really ends the child. Its window,
  // fault interface and handler state are set up within the statement, because nothing of the
  // parent's memory reaches it.
  EXPECT_EXIT(
      {
        pak::ResetHandlerState();
        InstalledFaultFileApi api;
        paktest::FakeWindow window;
        window.AnswerOpen(archive);
        pak::OpenArchive(window);
        window.Select(0);
        pak::SelectEntry(window);
        window.AnswerSave(out);
        api.FailNth(Call::Write, 2, sysio::kDiskFull);  // the second chunk's
        pak::SaveEntry(window);
      },
      testing::ExitedWithCode(112), "Error: Runtime error 112 at ");
  // The parent looks at the files the child left: the first chunk is in the output and the archive
  // is unchanged.
  const Bytes full = paktest::Pattern(3000, 4);
  EXPECT_EQ(paktest::ReadFile(out), Bytes(full.begin(), full.begin() + 1024));
  EXPECT_EQ(paktest::ReadFile(archive), b.Build());
  std::filesystem::remove(out);
  std::filesystem::remove(archive);
}

}  // namespace
