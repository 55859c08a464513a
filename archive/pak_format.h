// The "pak " resource archive of Gravemire, as far as anything here reads it.
//
// Byte layout (all integers little-endian, positions counted from byte 0):
//   0 .. 7             header: Signature (4), EntryCount (4)
//   8 .. 31            not interpreted
//   32 + 64k .. +63    directory entry k: NameLength (1), NameChars (23),
//                      StoredSize (4), -, (4) DataOffset (4), - (28)
//   anywhere           entry data, `size` bytes at DataOffset
//
// Positions, offsets and sizes are signed 32-bit; arithmetic on them wraps
// like the 32-bit machine it was written for, so everything here computes in
// uint32_t and converts back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pak {

// Header.
inline constexpr uint32_t kSignature = 0x206B6170;  // "pak " read as one LE integer
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kSignatureOffset = 0;
inline constexpr std::size_t kEntryCountOffset = 4;

// Directory.
inline constexpr std::size_t kDirectoryOffset = 32;
inline constexpr std::size_t kEntrySize = 64;
inline constexpr std::size_t kNameLengthOffset = 0;
inline constexpr std::size_t kNameCharsOffset = 1;
inline constexpr std::size_t kNameCharsSize = 23;
inline constexpr std::size_t kStoredSizeOffset = 24;
inline constexpr std::size_t kDataOffsetOffset = 32;
// The listing reads the first half of an entry as one record.
inline constexpr std::size_t kEntryHeadSize = 32;

inline uint32_t ReadU32LE(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t ReadI32LE(const unsigned char* p) {
  return static_cast<int32_t>(ReadU32LE(p));
}
inline void WriteU32LE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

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

// Byte position of directory slot k (wrapping; k may reach past the directory).
inline constexpr int32_t EntryPosition(int32_t k) {
  return WrapAdd(static_cast<int32_t>(kDirectoryOffset), WrapMul(static_cast<int32_t>(kEntrySize), k));
}

// Record numbers of the fields, for the record sizes their readers use.
namespace records {
inline constexpr uint32_t kHeaderRecordSize = 8;
inline constexpr uint32_t kEntryHeadRecordSize = 32;
inline constexpr uint32_t kFieldRecordSize = 4;
inline constexpr uint32_t kByteRecordSize = 1;

inline constexpr int32_t Header() { return 0; }
// 32-byte records: the first half of entry k.
inline constexpr int32_t EntryHead(int32_t k) { return WrapAdd(WrapMul(2, k), 1); }
// 4-byte records.
inline constexpr int32_t StoredSize(int32_t k) { return WrapAdd(WrapMul(16, k), 14); }
inline constexpr int32_t DataOffset(int32_t k) { return WrapAdd(WrapMul(16, k), 16); }
inline constexpr int32_t NextDataOffset(int32_t k) { return WrapAdd(WrapMul(16, k), 32); }
}  // namespace records

}  // namespace pak
