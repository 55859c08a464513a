// The layout as the readers see it: decoding from hand-written bytes, the
// name and size rules, and the record numbers that reach each field.
#include "libpak/pak_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/row_name.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The four signature bytes 70 61 6B 20 read as 0x206B6170 because the first byte is the lowest. FE
// FF FF FF is 0xFFFFFFFE, which must come out as -2: the count stays signed, and a negative one
// does not disturb the signature check.
TEST(PakHeaderDecode, TakesSignatureAndSignedCountLittleEndian) {
  const Bytes raw = {'p', 'a', 'k', ' ', 0xFE, 0xFF, 0xFF, 0xFF};
  const libpak::PakHeader h = libpak::DecodeHeader(raw.data());
  EXPECT_EQ(h.Signature, 0x206B6170u);
  EXPECT_EQ(h.EntryCount, -2);
  EXPECT_TRUE(libpak::HasSignature(h));
}

struct SignatureRow {
  unsigned char bytes[4];
  bool accepted;
};

class PakSignature : public testing::TestWithParam<SignatureRow> {};

TEST_P(PakSignature, OnlyLowerCasePakSpaceIsAnArchive) {
  // Eight bytes are a signature and a count; the count stays 0, so only the signature can decide.
  Bytes raw(8, 0);
  std::memcpy(raw.data(), GetParam().bytes, 4);
  EXPECT_EQ(libpak::HasSignature(libpak::DecodeHeader(raw.data())), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Rows, PakSignature,
                         testing::Values(SignatureRow{{0x70, 0x61, 0x6B, 0x20}, true},
                                         SignatureRow{{0x50, 0x41, 0x4B, 0x20}, false},  // "PAK "
                                         SignatureRow{{0x70, 0x61, 0x6B, 0x00}, false},
                                         SignatureRow{{0x20, 0x6B, 0x61, 0x70}, false},  // byte-swapped
                                         SignatureRow{{0x00, 0x00, 0x00, 0x00}, false}));

// One 64-byte slot with every field set and the uninterpreted bytes dirty.
Bytes Slot(uint8_t nameLength, const std::string& chars, uint32_t storedSize, uint32_t dataOffset) {
  // The 0xAA fill shows up in a result if a decoder reads a byte it should leave alone, where
  // zeros would go unnoticed.
  Bytes s(64, 0xAA);
  s[0] = nameLength;
  // Bytes 1 to 23 are the name field; clearing them gives a short name the zero fill it has in an
  // archive.
  std::memset(&s[1], 0, 23);
  // The cap keeps a longer string from running into StoredSize, which starts at byte 24.
  std::memcpy(&s[1], chars.data(), std::min<std::size_t>(chars.size(), 23));
  libpak::WriteU32LE(&s[24], storedSize);
  libpak::WriteU32LE(&s[32], dataOffset);
  return s;
}

TEST(PakEntryDecode, ReadsFieldsAtTheirBytes) {
  Bytes s = Slot(5, "intro", 0, 0);
  // Little-endian, signed, at bytes 24 and 32; bytes 28-31 and 36-63 ignored.
  const Bytes size = {0x01, 0x02, 0x03, 0x84};
  // Both values are laid down byte by byte instead of through WriteU32LE, so a byte-order mistake
  // shared by writer and reader cannot cancel out. The 0x84 in the top byte of the size sets the
  // sign bit.
  const Bytes offset = {0x10, 0x20, 0x30, 0x40};
  std::copy(size.begin(), size.end(), s.begin() + 24);
  std::copy(offset.begin(), offset.end(), s.begin() + 32);
  const libpak::PakEntry e = libpak::DecodeEntry(s.data());
  EXPECT_EQ(e.NameLength, 5);
  EXPECT_EQ(libpak::EntryName(e), "intro");
  EXPECT_EQ(e.StoredSize, static_cast<int32_t>(0x84030201u));
  EXPECT_LT(e.StoredSize, 0);
  EXPECT_EQ(e.DataOffset, 0x40302010);
}

// The head vector ends before byte 32, where DataOffset begins, so the field must stay 0 and not
// become the 1234 written into the slot.
TEST(PakEntryDecode, HeadLeavesDataOffsetAlone) {
  const Bytes s = Slot(3, "abc", 77, 1234);
  // Only the first 32 bytes are handed over, as the listing reads them.
  const Bytes head(s.begin(), s.begin() + 32);
  const libpak::PakEntry e = libpak::DecodeEntryHead(head.data());
  EXPECT_EQ(libpak::EntryName(e), "abc");
  EXPECT_EQ(e.StoredSize, 77);
  EXPECT_EQ(e.DataOffset, 0);
}

// Length and characters are set independently, so a row can hold a length that disagrees with what
// is stored.
struct NameRow {
  const char* what;
  uint8_t nameLength;
  std::string chars;  // NameChars, zero-filled to 23
  std::string name;
};
void PrintTo(const NameRow& row, std::ostream* os) { *os << row.what; }

class PakEntryNameRule : public testing::TestWithParam<NameRow> {};

// The length is capped at 23 first, then the name ends at the first zero within it: length 6 over
// "ab", zero, "cd" gives "ab", and length 255 over 23 letters gives all 23.
TEST_P(PakEntryNameRule, TakesLengthCappedAt23AndStopsAtZero) {
  const NameRow& row = GetParam();
  const Bytes s = Slot(row.nameLength, row.chars, 1, 0);
  EXPECT_EQ(libpak::EntryName(libpak::DecodeEntry(s.data())), row.name);
}

// 23 letters fill the name field completely, leaving no zero byte to end the name.
const std::string k23 = "abcdefghijklmnopqrstuvw";

// Names with a zero inside are built with an explicit length, since a std::string made from a
// plain literal would stop at that zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, PakEntryNameRule,
    testing::Values(NameRow{"length 0 is empty", 0, "ignored", ""},
                    NameRow{"shorter length cuts", 3, "battle", "bat"},
                    NameRow{"exact 23", 23, k23, k23},
                    NameRow{"24 gives the 23 stored", 24, k23, k23},
                    NameRow{"255 gives the 23 stored", 255, k23, k23},
                    NameRow{"zero inside the length", 6, std::string("ab\0cd", 5), "ab"},
                    NameRow{"zero first", 4, std::string("\0bcd", 4), ""},
                    NameRow{"high bytes unchanged", 3, "\xE9\xFF\x80", "\xE9\xFF\x80"}),
    paktest::ByWhat());

struct SizeRow {
  int32_t storedSize, dataOffset, nextDataOffset, size;
};

class PakEntrySizeRule : public testing::TestWithParam<SizeRow> {};

// A stored size other than 0 is the answer; 0 means next offset minus own offset, in 32 bits with
// wrapping. So 1 - (-2147483648) is 2147483649, which wraps to -2147483647.
TEST_P(PakEntrySizeRule, StoredOrDistanceToNextWrapping) {
  const SizeRow& r = GetParam();
  EXPECT_EQ(libpak::EntrySize(r.storedSize, r.dataOffset, r.nextDataOffset), r.size);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PakEntrySizeRule,
    testing::Values(SizeRow{700, 100, 5, 700},           // stored wins, next ignored
                    SizeRow{-3, 100, 500, -3},           // negative stored used as it is
                    SizeRow{0, 100, 800, 700},           // derived
                    SizeRow{0, 100, 100, 0},             // equal offsets
                    SizeRow{0, 800, 100, -700},          // next below: negative
                    SizeRow{0, -2147483647 - 1, 1, -2147483647},  // wraps
                    SizeRow{0, -1, 2147483647, -2147483647 - 1}));

// Byte positions of the fields of slot k, from the layout: header 32 bytes,
// slots of 64, StoredSize at 24 and DataOffset at 32 within a slot.
struct RecordRow {
  // Slot k begins at 32 + 64 * k, so k = 9 gives 608, its fields 632 and 640, and the next slot's
  // offset 704.
  int32_t k;
  int32_t headByte, storedSizeByte, dataOffsetByte, nextDataOffsetByte;
};

class PakRecordNumbers : public testing::TestWithParam<RecordRow> {};

// EntryHead counts records of 32 bytes and the other three count records of 4, hence the different
// factors. For k = 0 the head is record 1 and StoredSize is record 14, as 14 * 4 = 56.
TEST_P(PakRecordNumbers, ReachTheFieldsOfSlotK) {
  const RecordRow& r = GetParam();
  using namespace libpak::records;
  EXPECT_EQ(EntryHead(r.k) * 32, r.headByte);
  EXPECT_EQ(StoredSize(r.k) * 4, r.storedSizeByte);
  EXPECT_EQ(DataOffset(r.k) * 4, r.dataOffsetByte);
  EXPECT_EQ(NextDataOffset(r.k) * 4, r.nextDataOffsetByte);
  EXPECT_EQ(libpak::EntryPosition(r.k), r.headByte);
  // The unsigned 64-bit position must agree with the signed one used by the record readers.
  EXPECT_EQ(libpak::SlotPosition(static_cast<uint64_t>(r.k)), static_cast<uint64_t>(r.headByte));
}

INSTANTIATE_TEST_SUITE_P(Rows, PakRecordNumbers,
                         testing::Values(RecordRow{0, 32, 56, 64, 128},
                                         RecordRow{1, 96, 120, 128, 192},
                                         RecordRow{9, 608, 632, 640, 704}));

}  // namespace
