// The archive's directory as pakx sees it: read once, validated against the
// file length, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/pak_format.h"
#include "pakx/io.h"

namespace pakx {

struct Entry {
  uint32_t index = 0;
  uint8_t rawLength = 0;  // bytes used in rawName
  char rawName[pak::kNameCharsSize] = {};  // code-page bytes: min(NameLength,23), cut at a zero
  int32_t offset = 0;      // DataOffset
  int32_t storedSize = 0;  // StoredSize
  int32_t size = 0;        // StoredSize, or derived from the next slot (wrapping)
  bool sizeKnown = true;   // false: the next slot needed for the size lies past the file

  std::string_view RawName() const { return {rawName, rawLength}; }
  // Where the data ends, without wrapping; meaningful when size >= 0.
  int64_t End() const { return int64_t{offset} + size; }
  // Known size, not negative, and [offset, offset+size) inside the file.
  bool InFile(uint64_t fileSize) const;
};

struct Directory {
  bool isPak = false;       // at least a header with the signature
  uint64_t fileSize = 0;
  int32_t entryCount = 0;   // as declared
  std::vector<Entry> entries;  // the declared entries whose slot lies in the file
  std::vector<std::string> problems;  // directory-level: count, truncation
};

// Bytes from the start of the file up to and including the DataOffset of
// the slot after the last entry: 64*count + 68. 0 for a negative count.
uint64_t DirectoryExtent(int32_t entryCount);

// Decodes what `prefix` holds of a file of `fileSize` bytes. `prefix` may be
// the whole file or just its start; entries whose fields it does not hold
// are left out and the truncation is a problem. Never reads past `prefix`.
Directory ParseDirectory(std::span<const unsigned char> prefix, uint64_t fileSize);

// Reads header and directory from an open archive: one read of the start of
// the file, a second only when the directory is larger than that read.
// Returns 0 or the errno of a failed read.
int ReadDirectory(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out);

}  // namespace pakx
