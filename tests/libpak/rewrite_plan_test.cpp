// The rewrite plan as a table: an archive, the replacements, and where
// each one must go and which fields must change. Every case also checks
// the new archive itself: replaced entries read back as the new bytes,
// every other entry as its old bytes, no byte of the old archive changes
// outside the replaced data and the fields the notes name, and the check
// finds nothing it did not find before.
#include "libpak/rewrite_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/pak_format.h"
#include "tests/support/pak_builder.h"

namespace libpak {
namespace {

using paktest::Bytes;
using paktest::EntrySpec;
using paktest::PakBuilder;
using paktest::Pattern;

// The entry must lie inside the archive. Rewrite asks InFile before it calls this, because bad
// entries are part of some cases.
Bytes EntryBytes(const Bytes& archive, const Entry& e) {
  return Bytes(archive.begin() + e.offset, archive.begin() + e.offset + e.size);
}

// Decides the audit the way a caller does: CRCs of the data it asks for.
SpareRelation Audit(const Bytes& archive, const Directory& dir, int* asked = nullptr) {
  SpareAudit audit(dir);
  // Wanted names the next entry whose CRC is needed and returns nothing once the relation is
  // settled, so the loop reads only the data the audit cannot do without. Each question is
  // answered for the same entry before the next one is asked.
  while (const auto p = audit.Wanted()) {
    // Adds to the caller's count without resetting it; a test that uses one counter for several
    // audits has to clear it itself.
    if (asked) ++*asked;
    const Entry& e = dir.entries[*p];
    audit.Give(*p, Crc32(0, {archive.data() + e.offset, static_cast<std::size_t>(e.size)}));
  }
  return audit.Relation();
}

struct NewData {
  uint32_t entry;
  Bytes bytes;
};

// The notes, short: "1 in place", "2 at end", "1 appended +0" (bytes past
// the old end), "0 size stored 100", "1 spare 150", "1 identical".
std::string Shown(const RewriteNote& n, uint64_t oldSize) {
  // An append is shown relative to the old end of the file, which keeps absolute positions out of
  // the tables. The subtraction is unsigned and relies on appended data starting at or after that
  // end.
  const std::string e = std::to_string(n.entry);
  switch (n.kind) {
    case RewriteNote::Kind::InPlace: return e + " in place";
    case RewriteNote::Kind::AtEnd: return e + " at end";
    case RewriteNote::Kind::Appended: return e + " appended +" + std::to_string(n.at - oldSize);
    case RewriteNote::Kind::SizeStored: return e + " size stored " + std::to_string(n.value);
    case RewriteNote::Kind::SpareKept: return e + " spare " + std::to_string(n.value);
    case RewriteNote::Kind::Identical: return e + " identical";
  }
  return "?";
}

// When the plan is refused, archive stays empty; callers check plan.refused before they use it.
struct Outcome {
  RewritePlan plan;
  Bytes archive;  // the new one
  Directory dir;  // the old one's
};

// Plans, applies and checks what every rewrite must keep.
Outcome Rewrite(const Bytes& old, const std::vector<NewData>& news) {
  const Directory dir = ParseDirectory(old, old.size());
  std::vector<Replacement> reps;
  std::vector<std::span<const unsigned char>> spans;
  for (const NewData& d : news) {
    // Throws for an entry that does not exist, so such replacements are tested in RewriteRefusals,
    // which does not come through here.
    const Entry& e = dir.entries.at(d.entry);
    // InFile has to come first: it keeps EntryBytes from reading outside the archive for a bad
    // entry.
    const bool same = e.InFile(old.size()) && EntryBytes(old, e) == d.bytes;
    reps.push_back({d.entry, d.bytes.size(), same, Crc32(0, d.bytes)});
    // The spans only point into news and stand in the same order as reps, which is how the plan's
    // new data is matched to its bytes. news has to outlive the ApplyRewritePlan call.
    spans.push_back(d.bytes);
  }
  Outcome out;
  out.dir = dir;
  out.plan = MakeRewritePlan(dir, reps, Audit(old, dir));
  if (out.plan.refused) return out;
  out.archive = ApplyRewritePlan(out.plan, old, spans);
  EXPECT_EQ(out.archive.size(), out.plan.newSize);
  uint64_t at = 0;
  // The pieces, laid end to end, are the new file. An Old piece has to come from the very position
  // it goes to, since shifting old bytes would break the offsets of entries that were not
  // replaced. The sizes must add up to newSize, and an empty piece is not allowed.
  for (const Piece& p : out.plan.pieces) {
    if (p.kind == Piece::Kind::Old) {
      EXPECT_EQ(p.from, at) << "old bytes keep their position";
    }
    if (p.kind == Piece::Kind::Bytes) {
      EXPECT_EQ(p.bytes.size(), p.size) << "at " << at;
    }
    EXPECT_GT(p.size, 0u) << "an empty piece at " << at;
    at += p.size;
  }
  EXPECT_EQ(at, out.plan.newSize);

  const Directory now = ParseDirectory(out.archive, out.archive.size());
  EXPECT_EQ(now.entries.size(), dir.entries.size());
  // Filled from the notes alone, so a plan that changes a field without a note for it fails the
  // byte comparison below. A placed entry may change its size and its offset, a SizeStored note
  // covers only the size, a SpareKept note only the spare field.
  std::set<uint64_t> allowed;  // first bytes of fields that may change
  std::vector<std::pair<uint64_t, uint64_t>> newData;
  for (const RewriteNote& n : out.plan.notes) {
    const uint64_t slot = libpak::SlotPosition(n.entry);
    if (n.kind == RewriteNote::Kind::SizeStored) allowed.insert(slot + libpak::kStoredSizeOffset);
    if (n.kind == RewriteNote::Kind::SpareKept) allowed.insert(slot + libpak::kSpareOffset);
    if (n.kind == RewriteNote::Kind::InPlace || n.kind == RewriteNote::Kind::AtEnd ||
        n.kind == RewriteNote::Kind::Appended) {
      allowed.insert(slot + libpak::kStoredSizeOffset);
      allowed.insert(slot + libpak::kDataOffsetOffset);
    }
  }
  // Bounded by both directories, because the size check above does not stop the test when they
  // differ.
  for (std::size_t i = 0; i < dir.entries.size() && i < now.entries.size(); ++i) {
    const auto replaced = std::find_if(news.begin(), news.end(), [&](const NewData& d) { return d.entry == i; });
    const Entry& e = now.entries[i];
    if (replaced != news.end()) {
      EXPECT_TRUE(e.InFile(out.archive.size())) << "entry " << i;
      if (e.InFile(out.archive.size())) {
        EXPECT_EQ(EntryBytes(out.archive, e), replaced->bytes) << "entry " << i;
      }
      // Of the old file, only the entry's own old region may take new data:
      // bytes after it belong to someone even when no entry names them.
      const Entry& was = dir.entries[i];
      if (was.sizeKnown && was.size > 0 && was.offset >= 0) {
        // The part of the entry's old region that its new data covers. An entry at 388 with 100
        // bytes that gets 60 in place yields [388, 448). For appended data the start lies beyond
        // the old end, the range is empty, and no changed byte is excused by it.
        newData.emplace_back(std::max<int64_t>(e.offset, was.offset), std::min(e.End(), was.End()));
      }
      // New data starts in one of two places: at or after the old end of the file, or exactly
      // where the entry's data started before.
      EXPECT_TRUE(e.offset >= static_cast<int64_t>(old.size()) ||
                  (was.sizeKnown && was.size > 0 && e.offset == was.offset))
          << "entry " << i << ": new data at " << e.offset << " starts inside the old file, outside its old region";
    } else {
      // Compares the size as it is read, whether stored or derived. An entry whose derived size
      // had to be stored passes only if the same number comes out.
      EXPECT_EQ(e.size, dir.entries[i].size) << "entry " << i;
      EXPECT_EQ(e.offset, dir.entries[i].offset) << "entry " << i;
      if (dir.entries[i].InFile(old.size())) {
        EXPECT_EQ(EntryBytes(out.archive, e), EntryBytes(old, dir.entries[i])) << "entry " << i;
      }
    }
  }
  for (uint64_t p = 0; p < old.size() && p < out.archive.size(); ++p) {
    if (old[p] == out.archive[p]) continue;
    const bool inData = std::any_of(newData.begin(), newData.end(), [&](auto r) { return p >= r.first && p < r.second; });
    // Rounds down to the field's first byte: a change at byte 58 belongs to the field at 56, the
    // StoredSize of entry 0.
    const bool inField = allowed.contains(p - p % 4);  // every field starts at a multiple of 4
    EXPECT_TRUE(inData || inField) << "byte " << p << " changed";
    // One stray byte is enough; without the break a shifted region would report thousands.
    if (!(inData || inField)) break;
  }
  // Findings are compared by kind and entry and not by message, since a message may quote numbers
  // that the rewrite rightly changes. A finding that disappears is fine, a new one is not.
  std::set<std::pair<int, int64_t>> before, after;
  for (const Finding& f : Check(dir)) before.insert({static_cast<int>(f.kind), f.entry});
  for (const Finding& f : Check(now)) {
    EXPECT_TRUE(before.contains({static_cast<int>(f.kind), f.entry})) << "new finding: " << f.message;
  }
  return out;
}

struct PlanCase {
  const char* what;
  std::function<Bytes()> archive;
  std::vector<NewData> news;
  std::vector<std::string> notes;  // Shown(), in entry order
  int64_t growth;                  // new size - old size
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.what; }

// With 3 entries the data starts at byte 288, after the directory and one more slot, and the file
// is 588 bytes long. Passing 0 for a stored size makes that entry's size derived. The seeds 1, 2
// and 3 are relied on by the cases that replace an entry with identical bytes.
Bytes ThreeOf100(std::optional<int32_t> stored0 = {}, std::optional<int32_t> stored2 = {}) {
  EntrySpec a{"a.ogg", Pattern(100, 1), {}, stored0, {}};
  EntrySpec c{"c.ogg", Pattern(100, 3), {}, stored2, {}};
  return PakBuilder().Add(a).Add("b.ogg", Pattern(100, 2)).Add(c).Build();
}

// Entry 1 shares entry 0's data (which starts after the directory and the
// slot after it); entry 2 follows.
Bytes Shared() {
  PakBuilder b;
  b.Add("a.ogg", Pattern(100, 1));
  // With 3 entries slot 4 is byte 288, where entry 0's data starts. This entry brings no bytes of
  // its own, so the archive holds 200 bytes of data and not 300.
  b.Add(EntrySpec{"a2.ogg", {}, {}, 100, static_cast<int32_t>(libpak::SlotPosition(4))});
  b.Add("c.ogg", Pattern(100, 3));
  return b.Build();
}

// Entry 1 covers the second half of entry 0 and 20 bytes more.
Bytes Overlapping() {
  PakBuilder b;
  b.Add(EntrySpec{"a.ogg", Pattern(100, 1), {}, {}, {}});
  // With 2 entries the data starts at byte 224: entry 0 is [224, 324) and this one [274, 344). It
  // reaches the end of the file and still cannot grow or be rewritten there, because its first 50
  // bytes are entry 0's too.
  b.Add(EntrySpec{"half.ogg", Pattern(20, 2), {}, 70, static_cast<int32_t>(libpak::SlotPosition(3)) + 50});
  return b.Build();
}

// Entry 0's data begins at the slot after the directory, so it holds the
// offset that the last entry's derived size reads.
Bytes HoldsLastOffset() {
  PakBuilder b;
  // Slot 2 starts at byte 160 and the region runs to 160 + 164 = 324. The derived size of entry 1
  // reads the offset at 160 + 32 = 192, which is inside it, so writing new data in place would
  // change that size.
  b.Add(EntrySpec{"a.ogg", Pattern(100, 1), {}, 164, static_cast<int32_t>(libpak::SlotPosition(2))});
  b.Add(EntrySpec{"b.ogg", Pattern(100, 2), {}, 0, {}});
  return b.Build();
}

// Three entries and then 63 bytes that no entry names; the last entry's
// size stored or derived.
Bytes ThreeThenUnnamed(std::optional<int32_t> stored2 = {}) {
  // With the last size derived, the offset after the last entry still points to the end of its 100
  // bytes, so the tail belongs to no entry in either form.
  Bytes b = ThreeOf100({}, stored2);
  const Bytes tail = Pattern(63, 7);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// An entry whose data lies far past the end of the file, and one whose
// derived size reads an offset past it (the file ends 10 bytes into entry
// 1's would-be data).
Bytes FarPastTheEnd() {
  // The far entry adds no bytes: a is [288, 298), c is [298, 308), and c ends the file.
  return PakBuilder()
      .Add("a", Pattern(10, 1))
      .Add(EntrySpec{"far", {}, {}, 10, 0x70000000})
      .Add("c", Pattern(10, 3))
      .Build();
}
Bytes DerivedReadPastTheEnd() {
  Bytes b = PakBuilder().Add("a", Pattern(10, 1)).Add(EntrySpec{"b", {}, {}, 0, {}}).Build();
  // Slot 2 begins at byte 160, so the file now ends at 170, before the offset at byte 192 that
  // entry 1's size is read from.
  b.resize(libpak::SlotPosition(2) + 10);  // the offset after the last entry is gone
  // Points entry 0 at the 10 bytes that are left, [160, 170), so that its region ends the file and
  // it can grow there: 32 bytes reach up to byte 192, 33 would cover it.
  libpak::WriteU32LE(&b[libpak::SlotPosition(0) + libpak::kDataOffsetOffset], 160);
  return b;
}

// Spare fields holding each entry's size, or its CRC-32.
Bytes WithSpare(bool crc) {
  Bytes a = ThreeOf100();
  const Directory dir = ParseDirectory(a, a.size());
  // Writing the spare fields does not disturb the CRCs being taken, as the entries' data lies
  // after the directory.
  for (const Entry& e : dir.entries)
    libpak::WriteU32LE(&a[libpak::SlotPosition(e.index) + libpak::kSpareOffset],
                    crc ? Crc32(0, EntryBytes(a, e)) : static_cast<uint32_t>(e.size));
  return a;
}

class RewritePlans : public ::testing::TestWithParam<PlanCase> {};

// Rewrite has already checked the new archive by itself; what is left here is whether the plan
// chose the expected place, noted the expected fields and changed the file size as expected.
TEST_P(RewritePlans, PlaceAndFields) {
  const PlanCase& c = GetParam();
  const Bytes old = c.archive();
  const Outcome out = Rewrite(old, c.news);
  ASSERT_FALSE(out.plan.refused) << out.plan.problems.front();
  std::vector<std::string> notes;
  for (const RewriteNote& n : out.plan.notes) {
    notes.push_back(Shown(n, old.size()));
    // Also runs the wording over every note the table produces, as a note without text would leave
    // the user uninformed.
    EXPECT_FALSE(NoteText(n, out.dir).empty());
  }
  EXPECT_EQ(notes, c.notes);
  EXPECT_EQ(static_cast<int64_t>(out.archive.size()) - static_cast<int64_t>(old.size()), c.growth);
}

// The order of the notes is by entry, whatever order the replacements come in. Space at the end is
// handed out with the last region first: when entry 2 grows from 100 to 110 in place, entry 0 is
// appended at +10, and 10 + 130 gives a growth of 140. A replaced entry's size is stored as part
// of placing it, so it gets no separate note; only a neighbour whose derived size would change
// does.
INSTANTIATE_TEST_SUITE_P(
    Table, RewritePlans,
    ::testing::Values(
        PlanCase{"same size in the middle: in place", [] { return ThreeOf100(); }, {{1, Pattern(100, 9)}},
                 {"1 in place"}, 0},
        PlanCase{"shorter: in place, the rest of the region kept", [] { return ThreeOf100(); },
                 {{1, Pattern(60, 9)}}, {"1 in place"}, 0},
        PlanCase{"longer in the middle: appended", [] { return ThreeOf100(); }, {{1, Pattern(150, 9)}},
                 {"1 appended +0"}, 150},
        PlanCase{"longer, last in the file: rewritten there", [] { return ThreeOf100(); },
                 {{2, Pattern(150, 9)}}, {"2 at end"}, 50},
        PlanCase{"longer, last region followed by bytes no entry names: appended after them",
                 [] { return ThreeThenUnnamed(); }, {{2, Pattern(150, 9)}}, {"2 appended +0"}, 150},
        PlanCase{"the same with the last size derived", [] { return ThreeThenUnnamed(0); },
                 {{2, Pattern(150, 9)}}, {"2 appended +0"}, 150},
        PlanCase{"shorter, followed by bytes no entry names: in place", [] { return ThreeThenUnnamed(0); },
                 {{2, Pattern(90, 9)}}, {"2 in place"}, 0},
        PlanCase{"growth far below an entry past the end: allowed, the entry kept", FarPastTheEnd,
                 {{2, Pattern(500, 9)}, {0, Pattern(20, 8)}}, {"0 appended +490", "2 at end"}, 510},
        PlanCase{"growth short of the offset a derived size reads: allowed", DerivedReadPastTheEnd,
                 {{0, Pattern(20, 9)}}, {"0 at end"}, 10},
        PlanCase{"two appended, in entry order", [] { return ThreeOf100(); },
                 {{1, Pattern(150, 9)}, {0, Pattern(120, 8)}}, {"0 appended +0", "1 appended +120"}, 270},
        PlanCase{"one appended, the last one grows first", [] { return ThreeOf100(); },
                 {{0, Pattern(130, 8)}, {2, Pattern(110, 9)}}, {"0 appended +10", "2 at end"}, 140},
        PlanCase{"shared data: appended, the other keeps the old bytes", Shared, {{0, Pattern(100, 9)}},
                 {"0 appended +0"}, 100},
        PlanCase{"the sharer replaced: appended too", Shared, {{1, Pattern(50, 9)}}, {"1 appended +0"}, 50},
        PlanCase{"overlapped data: appended", Overlapping, {{0, Pattern(100, 9)}}, {"0 appended +0"}, 100},
        PlanCase{"the overlapping entry, last in the file: appended", Overlapping, {{1, Pattern(10, 9)}},
                 {"1 appended +0"}, 10},
        PlanCase{"derived size before a moved entry: stored", [] { return ThreeOf100(0); },
                 {{1, Pattern(150, 9)}}, {"0 size stored 100", "1 appended +0"}, 150},
        PlanCase{"derived size before an entry replaced in place: kept derived", [] { return ThreeOf100(0); },
                 {{1, Pattern(80, 9)}}, {"1 in place"}, 0},
        PlanCase{"derived last size after a moved entry: its offset does not move", [] { return ThreeOf100({}, 0); },
                 {{1, Pattern(150, 9)}}, {"1 appended +0"}, 150},
        PlanCase{"a derived entry replaced: its size stored", [] { return ThreeOf100({}, 0); },
                 {{2, Pattern(90, 9)}}, {"2 in place"}, 0},
        PlanCase{"region holding the last entry's offset field: appended", HoldsLastOffset,
                 {{0, Pattern(164, 9)}}, {"0 appended +0"}, 164},
        PlanCase{"identical bytes: nothing", [] { return ThreeOf100(); }, {{1, Pattern(100, 2)}},
                 {"1 identical"}, 0},
        PlanCase{"identical and changed", [] { return ThreeOf100(); },
                 {{0, Pattern(100, 1)}, {1, Pattern(40, 9)}}, {"0 identical", "1 in place"}, 0},
        PlanCase{"Spare holds sizes: kept true", [] { return WithSpare(false); }, {{1, Pattern(150, 9)}},
                 {"1 appended +0", "1 spare 150"}, 150},
        PlanCase{"Spare holds CRC-32s: kept true", [] { return WithSpare(true); }, {{1, Pattern(70, 9)}},
                 {"1 in place", "1 spare " + std::to_string(Crc32(0, Pattern(70, 9)))}, 0}));

// The plan is still applied by Rewrite, so its pieces must reproduce the old archive byte for byte
// even when there is nothing to do.
TEST(RewritePlan, NothingToDoWhenEveryReplacementIsIdentical) {
  const Bytes old = ThreeOf100();
  const Outcome out = Rewrite(old, {{0, Pattern(100, 1)}, {2, Pattern(100, 3)}});
  EXPECT_TRUE(out.plan.nothingToDo);
  EXPECT_EQ(out.archive, old);
}

TEST(RewritePlan, RepeatedReplacementOfTheLastRegion) {
  Bytes archive = ThreeOf100();
  // The size before the first rewrite; the sizes in the rounds are counted from it.
  const uint64_t first = archive.size();
  // Moved to the end once; then rewritten there while it ends the file, so
  // the file grows only by what the new data adds. A shorter version leaves
  // bytes after it, which are kept: the next longer one goes after them.
  archive = Rewrite(archive, {{1, Pattern(150, 10)}}).archive;
  EXPECT_EQ(archive.size(), first + 150);
  struct Round {
    std::size_t size;
    RewriteNote::Kind how;
    uint64_t fileSize;
  };
  // Each round starts from the archive the previous one left, so their order matters. After 170
  // bytes the 150 fit in place and leave 20 behind them. The region then no longer ends the file,
  // so 160 bytes go to first + 170 and end at first + 330.
  const Round rounds[] = {
      {150, RewriteNote::Kind::InPlace, first + 150},  {160, RewriteNote::Kind::AtEnd, first + 160},
      {170, RewriteNote::Kind::AtEnd, first + 170},    {150, RewriteNote::Kind::InPlace, first + 170},
      {160, RewriteNote::Kind::Appended, first + 330},
  };
  // A new seed for each round keeps two rounds of equal size from having equal bytes, which would
  // be noted as identical and not placed.
  uint32_t seed = 11;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.size);
    const Bytes before = archive;
    const Outcome out = Rewrite(archive, {{1, Pattern(r.size, seed++)}});
    ASSERT_EQ(out.plan.notes.size(), 1u);
    EXPECT_EQ(out.plan.notes[0].kind, r.how);
    archive = out.archive;
    EXPECT_EQ(archive.size(), r.fileSize);
    if (r.how == RewriteNote::Kind::Appended) {
      // The last 20 bytes of the old file are what 170 - 150 left over. They must still be there,
      // directly before the appended data.
      EXPECT_EQ(Bytes(archive.begin() + static_cast<std::ptrdiff_t>(before.size()) - 20,
                      archive.begin() + static_cast<std::ptrdiff_t>(before.size())),
                Bytes(before.end() - 20, before.end()))
          << "the bytes the shorter version left are kept";
    }
  }
}

// The words of every kind of note, as replace prints them.
TEST(RewriteNotes, Words) {
  // The archive only supplies the entries' names. The notes are written by hand, and their
  // positions do not match this archive: the text must take its numbers from the note.
  const Bytes old = ThreeOf100();
  const Directory dir = ParseDirectory(old, old.size());
  using K = RewriteNote::Kind;
  using W = RewriteNote::Why;
  struct Case {
    RewriteNote note;
    std::string text;
  };
  // The rows cover each reason for appending and the optional parts of the wording. The remark
  // about the rest of the old bytes, for example, appears for 60 of 100 bytes and is absent for
  // 100 of 100.
  const Case cases[] = {
      {{.kind = K::InPlace, .entry = 1, .at = 500, .size = 60, .oldSize = 100},
       "entry 1 'b.ogg': replaced in place: 60 bytes at byte 500 (the rest of its old 100 bytes is kept)"},
      {{.kind = K::InPlace, .entry = 1, .at = 500, .size = 100, .oldSize = 100}, "entry 1 'b.ogg': replaced in place: 100 bytes at byte 500"},
      {{.kind = K::AtEnd, .entry = 2, .at = 600, .size = 150, .oldSize = 100},
       "entry 2 'c.ogg': its data was last in the file: rewritten there, 150 bytes at byte 600"},
      {{.kind = K::Appended, .entry = 0, .at = 900, .size = 10, .why = W::NoData}, "entry 0 'a.ogg': appended: 10 bytes at byte 900, as it had no data"},
      {{.kind = K::Appended, .entry = 1, .at = 900, .size = 150, .oldSize = 100, .why = W::DoesNotFit},
       "entry 1 'b.ogg': appended: 150 bytes at byte 900, as it does not fit into its old 100 bytes"},
      {{.kind = K::Appended, .entry = 2, .at = 963, .size = 150, .oldSize = 100, .why = W::DoesNotFitBefore, .kept = 63},
       "entry 2 'c.ogg': appended: 150 bytes at byte 963, as it does not fit into its old 100 bytes, and the 63 "
       "bytes after them up to the end of the file are kept"},
      {{.kind = K::Appended, .entry = 0, .at = 900, .size = 5, .oldSize = 100, .why = W::OverDirectory},
       "entry 0 'a.ogg': appended: 5 bytes at byte 900, as its old bytes overlap the directory"},
      {{.kind = K::Appended, .entry = 0, .at = 900, .size = 164, .oldSize = 164, .why = W::HoldsDerivedField, .other = 1},
       "entry 0 'a.ogg': appended: 164 bytes at byte 900, as its old bytes hold the offset that entry 1's size is "
       "derived from"},
      {{.kind = K::Appended, .entry = 1, .at = 900, .size = 50, .oldSize = 100, .why = W::SharedWith, .other = 0},
       "entry 1 'b.ogg': appended: 50 bytes at byte 900, as its old bytes are shared with entry 0"},
      {{.kind = K::SizeStored, .entry = 0, .value = 100, .other = 1},
       "entry 0 'a.ogg': its size 100 was derived from the offset of entry 1, which moves; it is now stored"},
      {{.kind = K::SpareKept, .entry = 1, .value = 150, .relation = SpareRelation::Size},
       "entry 1 'b.ogg': bytes 28-31 hold 150, as every entry's hold its size"},
      {{.kind = K::SpareKept, .entry = 1, .value = 3735928559u, .relation = SpareRelation::Crc32},
       "entry 1 'b.ogg': bytes 28-31 hold 3735928559, as every entry's hold the CRC-32 of its data"},
      {{.kind = K::Identical, .entry = 2},
       "entry 2 'c.ogg': the new bytes equal the old ones; nothing to do"},
  };
  for (const Case& c : cases) EXPECT_EQ(NoteText(c.note, dir), c.text);
}

// The numbers the plan puts into its notes are the ones its words need.
TEST(RewriteNotes, PlannedWords) {
  // The test above fixes the words for given notes; this one goes from an archive through the plan
  // to the words, and so catches a field the planner leaves unset, such as the 63 bytes kept or
  // the entry that shares the data.
  struct Case {
    const char* what;
    std::function<Bytes()> archive;
    std::vector<NewData> news;
    std::vector<std::string> lines;  // {old size} stands for the old archive's size
  };
  const Case cases[] = {
      {"shorter in place", [] { return ThreeOf100(); }, {{1, Pattern(60, 9)}},
       {"entry 1 'b.ogg': replaced in place: 60 bytes at byte {b} (the rest of its old 100 bytes is kept)"}},
      {"longer, appended", [] { return ThreeOf100(); }, {{1, Pattern(150, 9)}},
       {"entry 1 'b.ogg': appended: 150 bytes at byte {old size}, as it does not fit into its old 100 bytes"}},
      {"longer, before unnamed bytes", [] { return ThreeThenUnnamed(); }, {{2, Pattern(150, 9)}},
       {"entry 2 'c.ogg': appended: 150 bytes at byte {old size}, as it does not fit into its old 100 bytes, and "
        "the 63 bytes after them up to the end of the file are kept"}},
      {"derived size stored", [] { return ThreeOf100(0); }, {{1, Pattern(150, 9)}},
       {"entry 0 'a.ogg': its size 100 was derived from the offset of entry 1, which moves; it is now stored",
        "entry 1 'b.ogg': appended: 150 bytes at byte {old size}, as it does not fit into its old 100 bytes"}},
      {"shared", Shared, {{1, Pattern(50, 9)}},
       {"entry 1 'a2.ogg': appended: 50 bytes at byte {old size}, as its old bytes are shared with entry 0"}},
      {"sizes in bytes 28-31", [] { return WithSpare(false); }, {{1, Pattern(150, 9)}},
       {"entry 1 'b.ogg': appended: 150 bytes at byte {old size}, as it does not fit into its old 100 bytes",
        "entry 1 'b.ogg': bytes 28-31 hold 150, as every entry's hold its size"}},
      {"identical", [] { return ThreeOf100(); }, {{2, Pattern(100, 3)}},
       {"entry 2 'c.ogg': the new bytes equal the old ones; nothing to do"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes old = c.archive();
    const Outcome out = Rewrite(old, c.news);
    ASSERT_FALSE(out.plan.refused);
    std::vector<std::string> want, got;
    // A copy, because the placeholders are filled in below.
    for (std::string line : c.lines) {
      // {b} is where entry 1's data starts in the old archive, 388 for ThreeOf100. Only the first
      // occurrence of each placeholder is replaced, so a line may use each of them once.
      for (const auto& [key, value] :
           {std::pair<std::string, uint64_t>{"{old size}", old.size()},
            {"{b}", static_cast<uint64_t>(out.dir.entries.at(1).offset)}})
        if (const auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), std::to_string(value));
      want.push_back(line);
    }
    for (const RewriteNote& n : out.plan.notes) got.push_back(NoteText(n, out.dir));
    EXPECT_EQ(got, want);
  }
}

TEST(SpareAudit, Relations) {
  int asked = 0;
  Bytes sizes = WithSpare(false);
  Directory dir = ParseDirectory(sizes, sizes.size());
  EXPECT_EQ(Audit(sizes, dir, &asked), SpareRelation::Size);
  // The directory already holds all sizes, so this relation can be settled without reading any
  // data.
  EXPECT_EQ(asked, 0) << "sizes need no data";

  Bytes crcs = WithSpare(true);
  dir = ParseDirectory(crcs, crcs.size());
  EXPECT_EQ(Audit(crcs, dir, &asked), SpareRelation::Crc32);
  // The counter was still 0 from the audit before. All three entries have to be asked about,
  // because a single one that differs would rule the relation out.
  EXPECT_EQ(asked, 3);

  // One entry that does not hold its CRC: no relation, and the smallest
  // entry is asked about first.
  Bytes mixed = crcs;
  // Entry 1 no longer holds its CRC, which spoils the relation for the whole archive.
  libpak::WriteU32LE(&mixed[libpak::SlotPosition(1) + libpak::kSpareOffset], 12345);
  dir = ParseDirectory(mixed, mixed.size());
  asked = 0;
  EXPECT_EQ(Audit(mixed, dir, &asked), SpareRelation::None);
  // An upper bound only: the entries are equally long, and the test does not fix which of them is
  // asked about first.
  EXPECT_LE(asked, 3);

  Bytes zeros = ThreeOf100();
  dir = ParseDirectory(zeros, zeros.size());
  asked = 0;
  EXPECT_EQ(Audit(zeros, dir, &asked), SpareRelation::None);
  EXPECT_EQ(asked, 0) << "all zero: never CRCs";

  // Garbage: decided after the smallest entry.
  PakBuilder b;
  // The sizes are given out of order, so asking for entry 1 first shows a choice by size and not
  // by position.
  b.Add("big", Pattern(500, 1)).Add("small", Pattern(10, 2)).Add("mid", Pattern(100, 3));
  Bytes garbage = b.Build();
  // These values are not zero and not the entries' sizes, so a CRC is the only relation still open
  // and the audit has to ask for data.
  for (uint32_t i = 0; i < 3; ++i) libpak::WriteU32LE(&garbage[libpak::SlotPosition(i) + libpak::kSpareOffset], 777 + i);
  dir = ParseDirectory(garbage, garbage.size());
  SpareAudit audit(dir);
  ASSERT_EQ(audit.Wanted(), std::optional<uint32_t>(1));
  // Entry 1 holds 778, so the answer 0 cannot match and one answer settles it; the two larger
  // entries are not read.
  audit.Give(1, 0);
  EXPECT_TRUE(audit.Decided());
  EXPECT_EQ(audit.Relation(), SpareRelation::None);

  // Spare fields of bad entries do not count.
  const Bytes more = PakBuilder()
                         .Add(EntrySpec{"a", Pattern(10, 1), {}, {}, {}})
                         .Add(EntrySpec{"outside", {}, {}, 100000, 40})
                         .Build();
  Bytes badSpare = more;
  libpak::WriteU32LE(&badSpare[libpak::SlotPosition(0) + libpak::kSpareOffset], 10);
  // This entry claims 100000 bytes and holds 5 in its spare field. If it counted, the sizes would
  // not agree and the relation would be None.
  libpak::WriteU32LE(&badSpare[libpak::SlotPosition(1) + libpak::kSpareOffset], 5);
  dir = ParseDirectory(badSpare, badSpare.size());
  EXPECT_EQ(Audit(badSpare, dir), SpareRelation::Size);
}

// A refused plan has one problem in each of these cases; the expected text is a part of it, so the
// wording around it may change.
struct RefusalCase {
  const char* what;
  std::function<Bytes()> archive;
  std::vector<NewData> news;
  std::string problem;  // found in the only problem
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class RewriteRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RewriteRefusals, NothingPlanned) {
  const RefusalCase& c = GetParam();
  const Bytes old = c.archive();
  const Directory dir = ParseDirectory(old, old.size());
  std::vector<Replacement> reps;
  // Built by hand and not through Rewrite, which would throw for an entry that does not exist. The
  // data is marked as not identical and its CRC is left at 0, as these refusals depend on entry
  // and size.
  for (const NewData& d : c.news) reps.push_back({d.entry, d.bytes.size(), false, 0});
  const RewritePlan plan = MakeRewritePlan(dir, reps, SpareRelation::None);
  EXPECT_TRUE(plan.refused);
  // A refused plan must not carry pieces that a caller could apply anyway.
  EXPECT_TRUE(plan.pieces.empty());
  ASSERT_EQ(plan.problems.size(), 1u);
  EXPECT_NE(plan.problems[0].find(c.problem), std::string::npos) << plan.problems[0];
}

// Where a case concerns growth, the sizes matter: each new region must reach the byte that
// something else lays claim to.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteRefusals,
    ::testing::Values(
        RefusalCase{"no such entry", [] { return ThreeOf100(); }, {{3, Pattern(10, 1)}},
                    "entry 3 does not exist: the archive has 3 entries"},
        RefusalCase{"two for one entry", [] { return ThreeOf100(); }, {{1, Pattern(10, 1)}, {1, Pattern(10, 2)}},
                    "entry 1 'b.ogg': two replacements for one entry"},
        RefusalCase{"a bad entry", [] { return PakBuilder().Add(EntrySpec{"far", {}, {}, 10, 5000}).Build(); },
                    {{0, Pattern(10, 1)}}, "entry 0 'far' cannot be replaced: data [5000, 5010) lies outside the file"},
        RefusalCase{"empty data", [] { return ThreeOf100(); }, {{1, {}}}, "the new data is empty"},
        RefusalCase{"growing under an entry that reaches past the end",
                    [] {
                      // Entry 0 is [224, 234) and ends the file. With 5000 bytes it would reach
                      // 5224 and cover [5000, 5010), so bytes of its data would become the far
                      // entry's.
                      return PakBuilder()
                          .Add("a", Pattern(10, 1))
                          .Add(EntrySpec{"far", {}, {}, 10, 5000})
                          .Build();
                    },
                    {{0, Pattern(5000, 1)}}, "'far': its data [5000, 5010) reaches past the end of the file"},
        RefusalCase{"a derived size of 0 before a moved entry",
                    [] {
                      // A stored 0 means a derived size, so an actual size of 0 cannot be pinned
                      // down by storing it. Once entry 1 moves, entry 0 would no longer be empty,
                      // and the plan has no other way to keep it so.
                      PakBuilder b;
                      b.Add(EntrySpec{"empty", {}, {}, 0, {}}).Add("b", Pattern(10, 1)).Add("c", Pattern(10, 2));
                      return b.Build();
                    },
                    {{1, Pattern(20, 1)}}, "entry 0 'empty': its size 0 is derived from the offset of entry 1"},
        RefusalCase{"growing under a derived size read past the end",
                    DerivedReadPastTheEnd, {{0, Pattern(33, 1)}},
                    "entry 1 'b': its size derives from the offset at byte 192, past the end of the file"},
        RefusalCase{"a field to change inside another entry's data",
                    [] {
                      PakBuilder b;
                      // The second entry claims the first 200 bytes, directory included. Entry 0's
                      // StoredSize at 32 + 24 = 56 cannot be changed without changing that entry's
                      // data.
                      b.Add("a", Pattern(10, 1)).Add(EntrySpec{"all", {}, {}, 200, 0});
                      return b.Build();
                    },
                    {{0, Pattern(20, 1)}},
                    "entry 1 'all': its data [0, 200) covers byte 56, the StoredSize of entry 0, which must change"}));

// Growth stops short of what lies past the old end: up to its first byte
// is allowed, one byte more is refused, naming it. Sizes only: no data.
TEST(RewritePlan, GrowthUpToWhatLiesPastTheEnd) {
  // 100 entries would take 32 + 100 * 64 = 6432 bytes, but the file has only 588.
  Bytes cut = ThreeOf100();
  libpak::WriteU32LE(&cut[libpak::kEntryCountOffset], 100);  // a directory far longer than the file
  struct Case {
    const char* what;
    std::function<Bytes()> archive;
    uint32_t entry;
    uint64_t firstClaimed;  // the first byte past the end that something claims
    std::string claimant;
  };
  const Case cases[] = {
      {"an entry's data far past the end", FarPastTheEnd, 2, 0x70000000,
       "entry 1 'far': its data [1879048192, 1879048202) reaches past the end of the file"},
      {"the offset a derived size reads", DerivedReadPastTheEnd, 0, 192,
       "entry 1 'b': its size derives from the offset at byte 192, past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes old = c.archive();
    const Directory dir = ParseDirectory(old, old.size());
    const Entry& e = dir.entries.at(c.entry);
    // Only a region that ends the file grows where it is. For another one the new data would be
    // appended, and the end worked out below would be wrong.
    ASSERT_EQ(static_cast<uint64_t>(e.End()), old.size()) << "the entry's region ends the file";
    // Ends are exclusive: a region ending at the first claimed byte does not touch it, one ending
    // a byte later does.
    for (const uint64_t newEnd : {c.firstClaimed, c.firstClaimed + 1}) {
      // The size that makes the region end at newEnd. For the derived case that is 192 - 160 = 32
      // bytes, then 33. Only numbers are needed, so even an end near 0x70000000 takes no memory.
      const Replacement r{c.entry, newEnd - static_cast<uint64_t>(e.offset), false, 0};
      const RewritePlan plan = MakeRewritePlan(dir, {&r, 1}, SpareRelation::None);
      EXPECT_EQ(plan.refused, newEnd > c.firstClaimed) << newEnd;
      if (plan.refused) {
        ASSERT_EQ(plan.problems.size(), 1u);
        EXPECT_NE(plan.problems[0].find("grow by [" + std::to_string(old.size()) + ", " + std::to_string(newEnd) +
                                        "), and " + c.claimant + ": the new bytes would become part of it"),
                  std::string::npos)
            << plan.problems[0];
      } else {
        EXPECT_EQ(plan.newSize, newEnd);
      }
    }
  }
  // A directory that goes on past the end of the file: any growth is refused.
  const Directory dir = ParseDirectory(cut, cut.size());
  // One byte more than the old 100 is enough, because the directory already claims the first byte
  // after the end of the file.
  const Replacement grows{2, 101, false, 0};
  const RewritePlan plan = MakeRewritePlan(dir, {&grows, 1}, SpareRelation::None);
  ASSERT_TRUE(plan.refused);
  EXPECT_NE(plan.problems.back().find("and the directory: directory of 100 entries ends at byte 6432"),
            std::string::npos)
      << plan.problems.back();
}

// Past 2^31: directories of archives that large, parsed from their start.
Directory Huge(uint64_t fileSize, int32_t lastOffset, int32_t lastSize) {
  // Only the start of the archive is built. The parser is told fileSize separately, so positions
  // near 2^31 can be tested without a file of that length.
  Bytes head = PakBuilder()
                   .Add(EntrySpec{"a", Pattern(10, 1), {}, {}, {}})
                   .Add(EntrySpec{"last", {}, {}, lastSize, lastOffset})
                   .Build();
  return ParseDirectory(head, fileSize);
}

// A file may end exactly at the limit but not beyond it, whether its last region grows or data is
// appended. An archive already past the limit can still be changed in place.
TEST(RewritePlan, NothingAtOrPast2To31) {
  const uint64_t limit = kPositionLimit;
  struct Case {
    const char* what;
    uint64_t fileSize;
    int32_t lastOffset, lastSize;
    uint32_t entry;
    uint64_t newSize;
    bool refused;
  };
  // In the first two rows the last entry is [limit - 100, limit - 50) and ends the file, so 100
  // new bytes end exactly at the limit and 101 one byte past it. In the appended rows entry 0 has
  // only 10 bytes, so its new data has to go to the end.
  const Case cases[] = {
      {"the last region grows to the limit exactly", limit - 50, static_cast<int32_t>(limit - 100), 50, 1, 100, false},
      {"the last region grows past it", limit - 50, static_cast<int32_t>(limit - 100), 50, 1, 101, true},
      {"appended up to the limit", limit - 50, 1000, 50, 0, 50, false},
      {"appended past it", limit - 50, 1000, 50, 0, 51, true},
      {"an archive past the limit: in place still fits", limit + 100, 1000, 50, 1, 50, false},
      {"an archive past the limit: nothing appended", limit + 100, 1000, 50, 0, 20, true},
      {"new data of 2^31 bytes", 5000, 1000, 50, 1, limit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Directory dir = Huge(c.fileSize, c.lastOffset, c.lastSize);
    ASSERT_EQ(dir.entries.size(), 2u);
    const Replacement r{c.entry, c.newSize, false, 0};
    const RewritePlan plan = MakeRewritePlan(dir, {&r, 1}, SpareRelation::None);
    // The list is checked first because an accepted plan has no problem to show.
    EXPECT_EQ(plan.refused, c.refused) << (plan.problems.empty() ? "" : plan.problems[0]);
    if (plan.refused) {
      // The shared leading digits of 2147483647 and 2147483648, so the message may name the limit
      // as either the last allowed value or the first forbidden one.
      EXPECT_NE(plan.problems.at(0).find("2147483"), std::string::npos) << plan.problems[0];
    } else {
      // An archive that was already past the limit may keep its size, but it must not grow.
      EXPECT_LE(PiecesSize(plan.pieces), std::max<uint64_t>(limit, c.fileSize));
    }
  }
}

TEST(Crc32, KnownValuesAndCombine) {
  const std::string check = "123456789";
  const auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits; it fixes
  // polynomial, bit order and final inversion at once.
  EXPECT_EQ(Crc32(0, bytes(check)), 0xCBF43926u);
  const Bytes data = Pattern(10000, 5);
  const uint32_t whole = Crc32(0, data);
  // Cuts at 0 and at the full length make one half empty, where combining must change nothing; the
  // others split at uneven positions.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{9999}, data.size()}) {
    const uint32_t a = Crc32(0, {data.data(), cut});
    const uint32_t b = Crc32(0, {data.data() + cut, data.size() - cut});
    // Each half is a CRC started from 0, and the length passed is that of the second half: the
    // first CRC has to be moved on by that many bytes before the two are joined.
    EXPECT_EQ(Crc32Combine(a, b, data.size() - cut), whole) << cut;
  }
}

}  // namespace
}  // namespace libpak
