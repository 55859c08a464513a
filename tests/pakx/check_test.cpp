/*
 * Builds small archives in memory, bends their offsets, sizes, names and counts, and compares the
 * decoded directory and the findings drawn from it with values worked out by hand. An archive here
 * is a 32-byte header, 64-byte slots and then the data; a stored size of 0 means that the size
 * derives from the next slot's offset. The first tests decode whole, cut and prefixed bytes, then
 * read through the I/O layer, where ReadDirectoryHead must fill the Directory before ReadEntries
 * takes windows from it. The later tests hand a parsed Directory to Check, whose findings are
 * compared in order.
 */
#include "libpak/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "pakx/directory.h"
#include "pakx/io.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace pakx {
namespace {

using paktest::EntrySpec;
using paktest::PakBuilder;
using pakxtest::Bytes;
using pakxtest::PlainData;

// Passes the bytes' own length as the file size, so bytes cut short count as a file cut short. A
// test of a short prefix of a longer file must call ParseDirectory itself.
Directory Parse(const Bytes& b) { return ParseDirectory(b, b.size()); }

TEST(ReadDirectory, FieldsAndDerivedSizes) {
  PakBuilder b;
  // The fourth field is the stored size and the fifth the data offset. Here the size is stored as
  // 0, so the 10 expected below comes from the next entry's offset.
  b.Add(EntrySpec{"derived", PlainData(10, 1), std::nullopt, 0, std::nullopt});
  b.Add(EntrySpec{"long name cut at 23 bytes!", PlainData(5, 2), 200, std::nullopt, std::nullopt});
  // The length 5 is given because a plain literal would end at the NUL. The reader must end the
  // name there and ignore the bytes after it.
  b.Add(EntrySpec{std::string("ab\0cd", 5), PlainData(5, 3), std::nullopt, std::nullopt, std::nullopt});
  b.Add(EntrySpec{"last", PlainData(7, 4), std::nullopt, 0, std::nullopt});
  // The last entry has no entry after it, so its derived size comes from the offset in the slot
  // that follows: 7 bytes past its own start.
  b.SlotAfterLast(b.DataOffsetOf(3) + 7);
  const Directory d = Parse(b.Build());
  ASSERT_TRUE(d.isPak);
  EXPECT_TRUE(d.problems.empty());
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[0].size, 10);
  // The stored 0 is kept beside the derived size, so a caller can still tell the two kinds apart.
  EXPECT_EQ(d.entries[0].storedSize, 0);
  EXPECT_EQ(d.entries[1].RawName(), "long name cut at 23 byt");
  EXPECT_EQ(d.entries[2].RawName(), "ab");
  EXPECT_EQ(d.entries[3].size, 7) << "derived from the slot after the last entry";
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.entries[i].index, i);
    EXPECT_EQ(d.entries[i].offset, b.DataOffsetOf(i));
  }
}

TEST(ReadDirectory, DerivedSizeWraps) {
  PakBuilder b;
  // The next offset less this one is INT32_MIN - INT32_MAX, which overflows a signed 32-bit value.
  // Wrapped to 32 bits it is 0x80000000 - 0x7FFFFFFF = 1.
  b.Add(EntrySpec{"a", {}, std::nullopt, 0, INT32_MAX});
  b.SlotAfterLast(INT32_MIN);
  const Directory d = Parse(b.Build());
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].size, 1);
}

TEST(ReadDirectory, NotAPakFile) {
  // Lowest byte first, the two signatures read "PAK " and "pak" with a NUL: neither another case
  // nor another fourth byte will do.
  EXPECT_FALSE(Parse(PakBuilder().Signature(0x204B4150).Build()).isPak);
  EXPECT_FALSE(Parse(PakBuilder().Signature(0x006B6170).Build()).isPak);
  // The signature is right, but four bytes leave no room for the entry count, and both are needed.
  EXPECT_FALSE(Parse(pakxtest::Str("pak ")).isPak);
  const Directory negative = Parse(PakBuilder().EntryCount(-2).Build());
  // A bad count does not make the file something else: it is still a pak, with a problem to
  // report.
  EXPECT_TRUE(negative.isPak);
  EXPECT_EQ(negative.problems, std::vector<std::string>{"entry count -2 is negative"});
}

// Cut a valid archive at every length: never more entries than the cut
// holds, never a read past it (the sanitizer build watches), a problem
// whenever the directory is cut.
TEST(ReadDirectory, EveryTruncation) {
  PakBuilder b;
  // Entries 1 and 3 store size 0 and derive it, so some cuts fall between an entry and the next
  // offset that its size needs.
  for (int i = 0; i < 4; ++i) b.Add(EntrySpec{"e" + std::to_string(i), PlainData(9, i), std::nullopt, i % 2 ? 0 : 9, std::nullopt});
  const Bytes whole = b.Build();
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const Directory d = Parse(cut);
    // Eight bytes hold the signature and the count; nothing more is asked of the header for the
    // file to pass as a pak.
    EXPECT_EQ(d.isPak, n >= 8) << n;
    if (n < 8) continue;
    // An entry can be read once the first 36 bytes of its slot are there, through the offset
    // field. The first needs 32 + 36 = 68 bytes and each further one 64 more: 131 bytes still give
    // one entry, 132 give two.
    const std::size_t fit = n >= 32 + 36 ? std::min<std::size_t>(4, (n - 32 - 36) / 64 + 1) : 0;
    EXPECT_EQ(d.entries.size(), fit) << n;
    // The problem goes away only when all four slots are whole, at 288 bytes. From 260 to 287
    // bytes all four entries are read and the directory is still reported as cut.
    EXPECT_EQ(d.problems.empty(), n >= 32 + 4 * 64) << n;
    for (const Entry& e : d.entries) {
      // Only an entry that derives its size can lack one; a stored size needs no other slot.
      if (!e.sizeKnown) {
        EXPECT_EQ(e.storedSize, 0) << n;
      }
    }
  }
}

TEST(ReadDirectory, PrefixShorterThanTheFile) {
  const Bytes whole = PakBuilder().Add("a", PlainData(4, 1)).Add("b", PlainData(4, 2)).Build();
  // These 132 bytes end just after the second entry's offset, the least that yields both entries.
  // The true file size is passed along, which is what keeps this from being a cut directory.
  const Directory d = ParseDirectory({whole.data(), 32 + 64 + 36}, whole.size());
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_TRUE(d.problems.empty()) << "the file is whole; only the prefix is short";
}

// A file of `size` bytes that claims `count` entries and holds zeros after
// its header (a sparse file); records every read.
class SparseIo final : public io::Io {
 public:
  SparseIo(uint64_t size, int32_t count) : size_(size), count_(count) {}
  std::vector<std::pair<uint64_t, std::size_t>> reads;

  // Calls that reading a directory has no need of fail with ENOSYS, so a reader that began to use
  // one would show it as an error.
  int OpenRead(const std::string&, io::Handle*) override { return ENOSYS; }
  int Stat(io::Handle, uint64_t* size, io::FileId*) override {
    *size = size_;
    return 0;
  }
  int ReadAt(io::Handle, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override {
    // Records the length asked for, before it is cut to the file's end, so a request that reaches
    // too far is seen even if it returns less.
    reads.emplace_back(offset, n);
    *done = static_cast<std::size_t>(std::min<uint64_t>(n, offset < size_ ? size_ - offset : 0));
    auto* p = static_cast<unsigned char*>(buf);
    std::fill(p, p + *done, 0);
    unsigned char header[8] = {'p', 'a', 'k', ' '};
    libpak::WriteU32LE(header + 4, static_cast<uint32_t>(count_));
    // Lays the header over the zeros only where the read meets the first 8 bytes, so a read may
    // start anywhere: one at offset 6 gets the count's last two bytes first.
    for (uint64_t at = offset; at < offset + *done && at < 8; ++at) p[at - offset] = header[at];
    return 0;
  }
  int Write(io::Handle, const void*, std::size_t, std::size_t*) override { return ENOSYS; }
  int CopyRange(io::Handle, uint64_t, io::Handle, std::size_t, std::size_t*) override { return ENOSYS; }
  int SendFile(io::Handle, uint64_t, io::Handle, std::size_t, std::size_t*) override { return ENOSYS; }
  int Close(io::Handle) override { return 0; }
  int MakeDir(const std::string&) override { return ENOSYS; }
  int OpenDir(const std::string&, io::Handle*) override { return ENOSYS; }
  int CloseDir(io::Handle) override { return ENOSYS; }
  int StatAt(io::Handle, const std::string&, io::FileId*) override { return ENOSYS; }
  int CreateAt(io::Handle, const std::string&, io::Handle*) override { return ENOSYS; }
  int RenameAt(io::Handle, const std::string&, const std::string&) override { return ENOSYS; }
  int UnlinkAt(io::Handle, const std::string&) override { return ENOSYS; }
  int StdHandle(io::StdStream, io::Handle*) override { return ENOSYS; }
  bool IsTerminal(io::Handle) override { return false; }

 private:
  uint64_t size_;
  int32_t count_;
};

// Positions are 32-bit: a 64 GiB file claiming 2^31-1 entries has a
// directory up to byte 2^31, read in bounded windows, never beyond.
TEST(ReadDirectory, EndsAtByte2To31) {
  SparseIo io(uint64_t{64} << 30, INT32_MAX);
  Directory d;
  ASSERT_EQ(ReadDirectoryHead(io, 0, uint64_t{64} << 30, &d), 0);
  EXPECT_TRUE(d.isPak);
  // Slot i has its offset field end at 32 + 64 * i + 36, which must not pass 2^31. The last such i
  // is 33554430, hence one more as the count.
  EXPECT_EQ(d.usable, 33554431u);  // slots up to DataOffset below byte 2^31
  // The head alone decodes no entries; they come from ReadEntries.
  EXPECT_TRUE(d.entries.empty());
  EXPECT_EQ(d.problems, std::vector<std::string>{"directory of 2147483647 entries ends at byte 137438953440, "
                                                 "past byte 2147483648, where 32-bit positions end"});
  std::vector<Entry> window;
  // Asks for a full window two entries before the end and must get just those two.
  ASSERT_EQ(ReadEntries(io, 0, d, d.usable - 2, kWindowEntries, &window), 0);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[1].index, 33554430u);
  EXPECT_TRUE(window[0].sizeKnown);
  // The next slot would start at 2^31 - 32 and its offset field lies 32 bytes in, at 2^31 exactly.
  // The entry before it still finds its next offset within the limit.
  EXPECT_FALSE(window[1].sizeKnown) << "its next offset would lie at byte 2^31";
  EXPECT_EQ(EntryDefect(window[1], d.fileSize),
            "size derives from the offset at byte 2147483648, past byte 2147483648, where 32-bit positions end");
  for (const auto& [offset, n] : io.reads) {
    EXPECT_LE(offset + n, kPositionLimit);
    // A window may read 36 bytes beyond its own slots, as far as the next slot's offset, from
    // which the window's last entry may derive its size.
    EXPECT_LE(n, std::size_t{64} * kWindowEntries + 36);
  }

  // Within the limit a short file is still a short file.
  SparseIo small(32 + 64 * 3, INT32_MAX);
  // The same Directory is used again, so the call must replace the earlier count and problems, not
  // add to them. The 224 bytes hold the header and three slots.
  ASSERT_EQ(ReadDirectoryHead(small, 0, 32 + 64 * 3, &d), 0);
  EXPECT_EQ(d.usable, 3u);
  EXPECT_EQ(d.problems, std::vector<std::string>{"directory of 2147483647 entries ends at byte 137438953440, "
                                                 "past the end of the file (224 bytes)"});
}

// A directory larger than a window reads the same as one decoded whole,
// derived sizes across window edges included.
TEST(ReadDirectory, WindowsAgreeWithTheWhole) {
  PakBuilder b;
  // Two full windows and a short third. Every third entry derives its size and the data lengths
  // run from 0 to 4, so empty entries and derived ones are mixed throughout.
  for (uint32_t i = 0; i < 2 * kWindowEntries + 7; ++i)
    b.Add(EntrySpec{"e" + std::to_string(i % 1000), PlainData(i % 5, i), std::nullopt,
                    i % 3 == 0 ? std::optional<int32_t>(0) : std::nullopt, std::nullopt});
  const Bytes bytes = b.Build();
  paktest::TempDir tmp;
  paktest::WriteFile(tmp.File("02"), bytes);
  io::Handle h = io::kNoHandle;
  ASSERT_EQ(io::System().OpenRead(tmp.File("02"), &h), 0);
  Directory read;
  const int err = ReadDirectory(io::System(), h, bytes.size(), &read);
  // Closed before the result is asserted, since a failed assertion leaves the test at once and
  // would leak the handle.
  io::System().Close(h);
  ASSERT_EQ(err, 0);
  const Directory whole = Parse(bytes);
  ASSERT_EQ(read.entries.size(), whole.entries.size());
  for (std::size_t i = 0; i < whole.entries.size(); ++i) {
    const Entry &x = read.entries[i], &y = whole.entries[i];
    ASSERT_TRUE(x.index == y.index && x.RawName() == y.RawName() && x.offset == y.offset && x.size == y.size &&
                x.sizeKnown == y.sizeKnown && x.storedSize == y.storedSize)
        << "entry " << i;
  }
  EXPECT_EQ(read.problems, whole.problems);
}

// ---- check findings ----------------------------------------------------

struct CheckRow {
  // Serves as the printed value and, with its punctuation replaced, as the test's name, so each
  // row needs a distinct one.
  const char* what;
  PakBuilder archive;
  std::vector<FindingKind> kinds;  // in report order
  // Runs parallel to `kinds`: the entry each finding is about, or -1 for the directory as a whole.
  std::vector<int64_t> entries;
};
// GoogleTest finds this by its argument type and prints the label instead of the archive's raw
// bytes.
void PrintTo(const CheckRow& r, std::ostream* os) { *os << r.what; }


class Findings : public ::testing::TestWithParam<CheckRow> {};

TEST_P(Findings, Kinds) {
  const Directory d = Parse(GetParam().archive.Build());
  std::vector<FindingKind> kinds;
  std::vector<int64_t> entries;
  for (const Finding& f : Check(d)) {
    kinds.push_back(f.kind);
    entries.push_back(f.entry);
  }
  EXPECT_EQ(kinds, GetParam().kinds);
  EXPECT_EQ(entries, GetParam().entries);
}

PakBuilder Clean() { return PakBuilder().Add("a", PlainData(8, 1)).Add("b", PlainData(8, 2)).Add("c", PlainData(8, 3)); }

// The altered entry always has index 1, between two sound neighbours of 8 bytes, so a finding on
// entry 2 means that the middle one reached into its data.
PakBuilder With(EntrySpec middle) {
  return PakBuilder().Add("a", PlainData(8, 1)).Add(std::move(middle)).Add("c", PlainData(8, 3));
}

// The data of a three-entry archive starts at byte 288: the header, three slots and the slot after
// the last. A row with two entries has to take 64 off.
const int32_t kDataStart = 32 + 64 * 4;

// An overlap is charged to the entry that starts later: with b at 296 and size 9, b ends at 305
// and c at 304 is reported. In "derived skips the next data", a's size is 304 - 288 = 16, although
// c's data starts at 296, so a gets the mismatch and c the overlap. In "last derived from a bad
// slot", b starts at 232 and the slot says 236, which leaves 4 of its 8 bytes. A repeated empty
// name counts as empty each time, not as a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Rows, Findings,
    ::testing::Values(
        CheckRow{"clean", Clean(), {}, {}},
        CheckRow{"empty archive", PakBuilder(), {}, {}},
        CheckRow{"past the end", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, 1 << 20}),
                 {FindingKind::OutsideFile}, {1}},
        CheckRow{"negative offset", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, -4}),
                 {FindingKind::OutsideFile}, {1}},
        CheckRow{"size too large", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, 9, std::nullopt}),
                 {FindingKind::Overlap}, {2}},
        CheckRow{"negative size", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, -8, std::nullopt}),
                 {FindingKind::NegativeSize}, {1}},
        CheckRow{"derived matches", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, 0, std::nullopt}), {}, {}},
        CheckRow{"derived negative",
                 PakBuilder().Add("a", PlainData(8, 1)).Add(EntrySpec{"b", {}, std::nullopt, 0, kDataStart + 8})
                     .Add(EntrySpec{"c", {}, std::nullopt, 8, kDataStart}),
                 {FindingKind::NegativeSize, FindingKind::Overlap}, {1, 2}},
        CheckRow{"derived leaves a gap",
                 PakBuilder().Add(EntrySpec{"a", PlainData(8, 1), std::nullopt, 0, std::nullopt})
                     .Add(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, kDataStart + 4})
                     .Add(EntrySpec{"c", PlainData(8, 3), std::nullopt, std::nullopt, kDataStart + 8}),
                 // a ends at +4 where b begins; b (8 bytes) overlaps c at +8
                 {FindingKind::Overlap}, {2}},
        CheckRow{"derived skips the next data",
                 PakBuilder().Add(EntrySpec{"a", PlainData(8, 1), std::nullopt, 0, std::nullopt})
                     .Add(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, kDataStart + 16})
                     .Add(EntrySpec{"c", PlainData(8, 3), std::nullopt, std::nullopt, kDataStart + 8}),
                 {FindingKind::DerivedMismatch, FindingKind::Overlap}, {0, 2}},
        CheckRow{"last derived from a bad slot",
                 PakBuilder().Add("a", PlainData(8, 1)).Add(EntrySpec{"b", PlainData(8, 2), std::nullopt, 0, std::nullopt})
                     .SlotAfterLast(kDataStart - 64 + 8 + 4),
                 {FindingKind::DerivedMismatch}, {1}},
        CheckRow{"inside the directory", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, 40}),
                 {FindingKind::Overlap}, {1}},
        CheckRow{"same data twice", With(EntrySpec{"b", PlainData(8, 2), std::nullopt, std::nullopt, kDataStart}),
                 {FindingKind::Overlap}, {1}},
        CheckRow{"empty and duplicate names",
                 PakBuilder().Add("x", PlainData(1, 1)).Add("", PlainData(1, 2)).Add("x", PlainData(1, 3))
                     .Add("", PlainData(1, 4)).Add("x", PlainData(1, 5)),
                 {FindingKind::EmptyName, FindingKind::DuplicateName, FindingKind::EmptyName,
                  FindingKind::DuplicateName},
                 {1, 2, 3, 4}},
        // Entry 3 is read from the slot after the last; its size would need a fifth.
        CheckRow{"directory past the end", Clean().EntryCount(5),
                 {FindingKind::Directory, FindingKind::SizeUnknown, FindingKind::EmptyName}, {-1, 3, 3}}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest does not take spaces in a parameter's name, so whatever is not a letter or
      // digit becomes an underscore.
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Findings, MessagesNameTheEntryAndTheBytes) {
  PakBuilder b;
  b.Add("a", PlainData(8, 1));
  // The name holds single bytes E9, which the message must show as UTF-8 (C3 A9). The data starts
  // at 292, inside entry 0's range of 288 to 296, so the shared part is [292, 296).
  b.Add(EntrySpec{"\xE9t\xE9", PlainData(8, 2), std::nullopt, std::nullopt, kDataStart + 4});
  b.Add(EntrySpec{"a", {}, std::nullopt, -3, std::nullopt});
  const Bytes bytes = b.Build();
  const auto findings = Check(Parse(bytes));
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].message, "entry 1 '\xC3\xA9t\xC3\xA9': data [292, 300) overlaps entry 0 in [292, 296)");
  // An overlap also carries the index of the other entry, so a caller need not take it out of the
  // text.
  EXPECT_EQ(findings[0].other, 0);
  // One entry can have several findings: the bad size comes first, then the repeated name.
  EXPECT_EQ(findings[1].message, "entry 2 'a': size -3 is negative");
  EXPECT_EQ(findings[2].message, "entry 2 'a': same name as entry 0");
}

// Entries with neither data in the file nor a name (1 and 2) are held
// apart from the others, yet their starts end the derived sizes before them
// (entry 0's 2 bytes end at entry 1's start, so nothing is found there), and
// the others' starts end theirs (entry 2's size 0 ends where entry 3's data
// begins, and the next data begins at entry 4's).
TEST(Findings, EntriesWithNeitherDataNorNameStillStart) {
  const int32_t start = 32 + 64 * 6;  // a's 4 bytes, then c's 8, then d's 8
  PakBuilder b;
  b.Add(EntrySpec{"a", PlainData(4, 1), std::nullopt, 0, std::nullopt});
  // Its data would end at 418 + 1048576 = 1048994, far past the 436 bytes of the file. The start
  // at 418 still gives entry 0 a derived size of 2.
  b.Add(EntrySpec{"", {}, std::nullopt, 1 << 20, start + 2});
  b.Add(EntrySpec{"", {}, std::nullopt, 0, start + 4});
  b.Add(EntrySpec{"c", PlainData(8, 3), std::nullopt, std::nullopt, std::nullopt});
  b.Add(EntrySpec{"d", PlainData(8, 4), std::nullopt, std::nullopt, std::nullopt});
  const Bytes bytes = b.Build();
  // Entries 1 and 2 bring no bytes of their own, so c's data must follow a's directly. The numbers
  // in the messages below rest on this layout.
  ASSERT_EQ(b.DataOffsetOf(3), start + 4);
  ASSERT_EQ(b.DataOffsetOf(4), start + 12);
  std::vector<std::string> messages;
  for (const Finding& f : Check(Parse(bytes))) messages.push_back(f.message);
  // The whole list is compared, so it also shows that entries 0, 3 and 4 give no finding, even
  // though entry 0's size leaves two of its four bytes uncovered.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "entry 1 '': data [418, 1048994) lies outside the file (436 bytes)",
                          "entry 1 '': empty name",
                          "entry 2 '': derived size 0 ends at byte 420, but the next data begins at byte 428",
                          "entry 2 '': empty name",
                      }));
}

}  // namespace
}  // namespace pakx
