// The archive's directory as pakx sees it: read once, validated against the
// file length, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libpak/pak_format.h"

namespace libpak {

struct Entry {
  uint32_t index = 0;
  uint8_t rawLength = 0;  // bytes used in rawName
  char rawName[libpak::kNameCharsSize] = {};  // code-page bytes: min(NameLength,23), cut at a zero
  int32_t offset = 0;      // DataOffset
  int32_t storedSize = 0;  // StoredSize
  int32_t size = 0;        // StoredSize, or derived from the next slot (wrapping)
  bool sizeKnown = true;   // false: the next slot needed for the size lies past the file
  uint32_t spare = 0;      // bytes 28-31 of the slot, as they are

  std::string_view RawName() const { return {rawName, rawLength}; }
  // Where the data ends, without wrapping; meaningful when size >= 0.
  int64_t End() const { return int64_t{offset} + size; }
  // Known size, not negative, and [offset, offset+size) inside the file.
  bool InFile(uint64_t fileSize) const;
};

// Positions are signed 32-bit: no slot at or past this byte is part of an
// archive, however long the file (a sparse file can claim any length).
inline constexpr uint64_t kPositionLimit = uint64_t{1} << 31;

struct Directory {
  bool isPak = false;       // at least a header with the signature
  uint64_t fileSize = 0;
  int32_t entryCount = 0;   // as declared
  // The declared entries whose fields up to DataOffset lie in the file and
  // below kPositionLimit.
  uint32_t usable = 0;
  // ParseDirectory and ReadDirectory: all usable entries; ReadDirectoryHead:
  // all or none; none: they are read window by window (ReadEntries).
  std::vector<Entry> entries;
  std::vector<std::string> problems;  // directory-level: count, truncation
};

// Bytes from the start of the file up to and including the DataOffset of
// the slot after the last entry: 64*count + 68. 0 for a negative count.
uint64_t DirectoryExtent(int32_t entryCount);

// Decodes what `prefix` holds of a file of `fileSize` bytes. `prefix` may be
// the whole file or just its start; entries whose fields it does not hold
// are left out and the truncation is a problem. Never reads past `prefix`.
Directory ParseDirectory(std::span<const unsigned char> prefix, uint64_t fileSize);

// Decodes entries [first, first + n) into *out (replacing what it holds)
// from `slots`, the bytes of the file from slot `first` on; entries whose
// fields `slots` does not hold are left out, a derived size it does not
// hold is unknown.
void DecodeEntries(std::span<const unsigned char> slots, uint32_t first, uint32_t n, std::vector<Entry>* out);

// An entry is usable when its fields up to DataOffset are there: a slot's
// bytes up to here.
inline constexpr uint64_t kFieldsEnd = libpak::kDataOffsetOffset + libpak::kFieldSize;

// Header, problems and usable count of a file of `fileSize` bytes whose
// first libpak::kHeaderSize bytes are `header`; no entries.
Directory ParseHead(const unsigned char* header, uint64_t fileSize);

// Whether every declared slot lies in the file and below kPositionLimit
// (a negative count declares none); false means a directory-level problem.
bool DirectoryInFile(const Directory& dir);

// Entries per window of ReadEntries: 1 MiB of slots.
inline constexpr uint32_t kWindowEntries = 16384;

}  // namespace libpak
