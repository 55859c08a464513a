#include "pakx/check.h"

#include <gtest/gtest.h>

#include "pakx/directory.h"
#include "tests/pakx/fixtures.h"

namespace pakx {
namespace {

using paktest::EntrySpec;
using paktest::PakBuilder;
using pakxtest::Bytes;
using pakxtest::PlainData;

Directory Parse(const Bytes& b) { return ParseDirectory(b, b.size()); }

TEST(ReadDirectory, FieldsAndDerivedSizes) {
  PakBuilder b;
  b.Add(EntrySpec{"derived", PlainData(10, 1), std::nullopt, 0, std::nullopt});
  b.Add(EntrySpec{"long name cut at 23 bytes!", PlainData(5, 2), 200, std::nullopt, std::nullopt});
  b.Add(EntrySpec{std::string("ab\0cd", 5), PlainData(5, 3), std::nullopt, std::nullopt, std::nullopt});
  b.Add(EntrySpec{"last", PlainData(7, 4), std::nullopt, 0, std::nullopt});
  b.SlotAfterLast(b.DataOffsetOf(3) + 7);
  const Directory d = Parse(b.Build());
  ASSERT_TRUE(d.isPak);
  EXPECT_TRUE(d.problems.empty());
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[0].size, 10);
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
  b.Add(EntrySpec{"a", {}, std::nullopt, 0, INT32_MAX});
  b.SlotAfterLast(INT32_MIN);
  const Directory d = Parse(b.Build());
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].size, 1);
}

TEST(ReadDirectory, NotAPakFile) {
  EXPECT_FALSE(Parse(PakBuilder().Signature(0x204B4150).Build()).isPak);
  EXPECT_FALSE(Parse(PakBuilder().Signature(0x006B6170).Build()).isPak);
  EXPECT_FALSE(Parse(pakxtest::Str("pak ")).isPak);
  const Directory negative = Parse(PakBuilder().EntryCount(-2).Build());
  EXPECT_TRUE(negative.isPak);
  EXPECT_EQ(negative.problems, std::vector<std::string>{"entry count -2 is negative"});
}

// Cut a valid archive at every length: never more entries than the cut
// holds, never a read past it (the sanitizer build watches), a problem
// whenever the directory is cut.
TEST(ReadDirectory, EveryTruncation) {
  PakBuilder b;
  for (int i = 0; i < 4; ++i) b.Add(EntrySpec{"e" + std::to_string(i), PlainData(9, i), std::nullopt, i % 2 ? 0 : 9, std::nullopt});
  const Bytes whole = b.Build();
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const Directory d = Parse(cut);
    EXPECT_EQ(d.isPak, n >= 8) << n;
    if (n < 8) continue;
    const std::size_t fit = n >= 32 + 36 ? std::min<std::size_t>(4, (n - 32 - 36) / 64 + 1) : 0;
    EXPECT_EQ(d.entries.size(), fit) << n;
    EXPECT_EQ(d.problems.empty(), n >= 32 + 4 * 64) << n;
    for (const Entry& e : d.entries) {
      if (!e.sizeKnown) {
        EXPECT_EQ(e.storedSize, 0) << n;
      }
    }
  }
}

TEST(ReadDirectory, PrefixShorterThanTheFile) {
  const Bytes whole = PakBuilder().Add("a", PlainData(4, 1)).Add("b", PlainData(4, 2)).Build();
  const Directory d = ParseDirectory({whole.data(), 32 + 64 + 36}, whole.size());
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_TRUE(d.problems.empty()) << "the file is whole; only the prefix is short";
}

// ---- check findings ----------------------------------------------------

struct CheckRow {
  const char* what;
  PakBuilder archive;
  std::vector<FindingKind> kinds;  // in report order
  std::vector<int64_t> entries;
};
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

PakBuilder With(EntrySpec middle) {
  return PakBuilder().Add("a", PlainData(8, 1)).Add(std::move(middle)).Add("c", PlainData(8, 3));
}

const int32_t kDataStart = 32 + 64 * 4;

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
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Findings, MessagesNameTheEntryAndTheBytes) {
  PakBuilder b;
  b.Add("a", PlainData(8, 1));
  b.Add(EntrySpec{"\xE9t\xE9", PlainData(8, 2), std::nullopt, std::nullopt, kDataStart + 4});
  b.Add(EntrySpec{"a", {}, std::nullopt, -3, std::nullopt});
  const Bytes bytes = b.Build();
  const auto findings = Check(Parse(bytes));
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].message, "entry 1 '\xC3\xA9t\xC3\xA9': data [292, 300) overlaps entry 0 in [292, 296)");
  EXPECT_EQ(findings[0].other, 0);
  EXPECT_EQ(findings[1].message, "entry 2 'a': size -3 is negative");
  EXPECT_EQ(findings[2].message, "entry 2 'a': same name as entry 0");
}

}  // namespace
}  // namespace pakx
