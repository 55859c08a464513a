/*
 * Turns archive bytes into header and entry structs, field by field at fixed offsets, so struct
 * padding and host byte order play no part.
 */
#include "libpak/pak_format.h"

#include <algorithm>
#include <cstring>

namespace libpak {

PakHeader DecodeHeader(const unsigned char* p) {
  PakHeader h;
  h.Signature = ReadU32LE(p + kSignatureOffset);
  h.EntryCount = ReadI32LE(p + kEntryCountOffset);
  return h;
}

PakEntry DecodeEntryHead(const unsigned char* p) {
  PakEntry e;
  e.NameLength = p[kNameLengthOffset];
  std::memcpy(e.NameChars, p + kNameCharsOffset, kNameCharsSize);
  e.StoredSize = ReadI32LE(p + kStoredSizeOffset);
  return e;
}

PakEntry DecodeEntry(const unsigned char* p) {
  PakEntry e = DecodeEntryHead(p);
  e.DataOffset = ReadI32LE(p + kDataOffsetOffset);
  return e;
}

std::string EntryName(const PakEntry& e) {
  // The length byte can say up to 255; the cap keeps the search inside NameChars, which need not
  // hold a zero.
  const std::size_t taken = std::min<std::size_t>(e.NameLength, kNameCharsSize);
  const char* end = std::find(e.NameChars, e.NameChars + taken, '\0');
  return std::string(e.NameChars, end);
}

}  // namespace libpak
