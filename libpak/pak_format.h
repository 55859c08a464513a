// The "pak " resource archive of Gravemire, as far as anything here reads it.
//
// Byte layout (all integers little-endian, positions counted from byte 0):
//   0 .. 7             header: Signature (4), EntryCount (4)
//   8 .. 31            not interpreted
//   32 + 64k .. +63    directory entry k: NameLength (1), NameChars (23),
//                      StoredSize (4), Spare (4), DataOffset (4), - (28)
//   anywhere           entry data, `size` bytes at DataOffset
//
// Positions, offsets and sizes are signed 32-bit; arithmetic on them wraps
// like the 32-bit machine it was written for, so everything here computes in
// uint32_t and converts back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpak/bytes.h"  // the fields' little-endian reads and writes

namespace libpak {

// Every integer field: Signature, EntryCount, StoredSize, DataOffset.
inline constexpr std::size_t kFieldSize = 4;

// Header.
inline constexpr uint32_t kSignature = 0x206B6170;  // "pak " read as one LE integer
inline constexpr std::size_t kSignatureOffset = 0;
inline constexpr std::size_t kEntryCountOffset = kSignatureOffset + kFieldSize;
inline constexpr std::size_t kHeaderSize = kEntryCountOffset + kFieldSize;

// Directory: slot k starts at kDirectoryOffset + kEntrySize * k.
inline constexpr std::size_t kDirectoryOffset = 32;
inline constexpr std::size_t kEntrySize = 64;
// Fields within a slot.
inline constexpr std::size_t kNameLengthOffset = 0;
inline constexpr std::size_t kNameLengthSize = 1;
inline constexpr std::size_t kNameCharsOffset = kNameLengthOffset + kNameLengthSize;
inline constexpr std::size_t kNameCharsSize = 23;
inline constexpr std::size_t kStoredSizeOffset = kNameCharsOffset + kNameCharsSize;
// Spare: four bytes the game never reads; some tools keep the entry's size
// or the CRC-32 of its data there (the rewrite plan's field audit looks).
inline constexpr std::size_t kSpareOffset = kStoredSizeOffset + kFieldSize;
inline constexpr std::size_t kDataOffsetOffset = kSpareOffset + kFieldSize;
// The listing reads the first half of an entry as one record.
inline constexpr std::size_t kEntryHeadSize = kEntrySize / 2;

static_assert(kHeaderSize <= kDirectoryOffset);
static_assert(kStoredSizeOffset == 24 && kSpareOffset == 28 && kDataOffsetOffset == 32);
static_assert(kStoredSizeOffset + kFieldSize <= kEntryHeadSize, "the head holds the name and StoredSize");
static_assert(kDataOffsetOffset >= kEntryHeadSize, "DataOffset lies in the second half");
static_assert(kDataOffsetOffset + kFieldSize <= kEntrySize);

// Two's-complement wrapping arithmetic on signed 32-bit values.
inline constexpr int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline constexpr int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline constexpr int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

struct PakHeader {
  uint32_t Signature = 0;
  int32_t EntryCount = 0;
};

// The fields of a directory entry that anything reads.
struct PakEntry {
  uint8_t NameLength = 0;
  char NameChars[kNameCharsSize] = {};
  int32_t StoredSize = 0;
  int32_t DataOffset = 0;
};

// `p` holds kHeaderSize bytes.
PakHeader DecodeHeader(const unsigned char* p);
// `p` holds kEntryHeadSize bytes: NameLength, NameChars and StoredSize are
// decoded, DataOffset stays 0 (it lies in the other half).
PakEntry DecodeEntryHead(const unsigned char* p);
// `p` holds kEntrySize bytes.
PakEntry DecodeEntry(const unsigned char* p);

inline bool HasSignature(const PakHeader& h) { return h.Signature == kSignature; }

// min(NameLength, 23) bytes of NameChars, cut at the first zero byte.
std::string EntryName(const PakEntry& e);

// StoredSize, or for 0 the distance to the next slot's DataOffset (wrapping).
inline constexpr int32_t EntrySize(int32_t storedSize, int32_t dataOffset,
                                   int32_t nextDataOffset) {
  return storedSize != 0 ? storedSize : WrapSub(nextDataOffset, dataOffset);
}

// Byte position of directory slot k, exactly: for readers that bound k
// themselves. k == EntryCount is the slot just past the directory.
inline constexpr uint64_t SlotPosition(uint64_t k) { return kDirectoryOffset + kEntrySize * k; }

// The same, wrapping in 32 bits like the original (k may reach past the
// directory, or be negative).
inline constexpr int32_t EntryPosition(int32_t k) {
  return static_cast<int32_t>(static_cast<uint32_t>(SlotPosition(static_cast<uint32_t>(k))));
}
static_assert(EntryPosition(-1) == -32 && EntryPosition(0x04000000) == 32);

// Record numbers of the fields, for the record sizes their readers use:
// the byte position of the field divided by the record size, in the same
// wrapping 32-bit arithmetic as the positions.
namespace records {
inline constexpr uint32_t kHeaderRecordSize = kHeaderSize;
inline constexpr uint32_t kEntryHeadRecordSize = kEntryHeadSize;
inline constexpr uint32_t kFieldRecordSize = kFieldSize;
inline constexpr uint32_t kByteRecordSize = 1;

// The record of `recordSize` bytes that starts at byte `fieldOffset` of slot k.
template <uint32_t recordSize, std::size_t fieldOffset>
inline constexpr int32_t SlotRecord(int32_t k) {
  static_assert(kEntrySize % recordSize == 0 && (kDirectoryOffset + fieldOffset) % recordSize == 0,
                "the field starts on a record boundary in every slot");
  return WrapAdd(WrapMul(static_cast<int32_t>(kEntrySize / recordSize), k),
                 static_cast<int32_t>((kDirectoryOffset + fieldOffset) / recordSize));
}

// 32-byte records: the first half of entry k.
inline constexpr int32_t EntryHead(int32_t k) { return SlotRecord<kEntryHeadRecordSize, kNameLengthOffset>(k); }
// 4-byte records.
inline constexpr int32_t StoredSize(int32_t k) { return SlotRecord<kFieldRecordSize, kStoredSizeOffset>(k); }
inline constexpr int32_t DataOffset(int32_t k) { return SlotRecord<kFieldRecordSize, kDataOffsetOffset>(k); }
// DataOffset of the slot after k (for the last entry: just past the directory).
inline constexpr int32_t NextDataOffset(int32_t k) {
  return SlotRecord<kFieldRecordSize, kEntrySize + kDataOffsetOffset>(k);
}

static_assert(WrapMul(EntryHead(7), kEntryHeadRecordSize) == EntryPosition(7));
static_assert(WrapMul(StoredSize(7), kFieldRecordSize) == WrapAdd(EntryPosition(7), kStoredSizeOffset));
static_assert(WrapMul(DataOffset(7), kFieldRecordSize) == WrapAdd(EntryPosition(7), kDataOffsetOffset));
static_assert(WrapMul(NextDataOffset(7), kFieldRecordSize) == WrapAdd(EntryPosition(8), kDataOffsetOffset));
}  // namespace records

}  // namespace libpak
