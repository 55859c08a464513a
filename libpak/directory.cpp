/*
 * Turns the bytes of a header and its slots into a Directory, with counts and positions bounded by
 * the file length and kPositionLimit. ParseHead works out from the header alone how many entries
 * are usable, DecodeEntries decodes a run of slots starting anywhere in the directory, and
 * ParseDirectory applies both to one prefix. Damage is recorded in the result, so the entries
 * before a cut can still be read.
 */
#include "libpak/directory.h"

#include <algorithm>
#include <cstring>

namespace libpak {

// Both signs are tested because the end alone says too little: offset -4 with size 10 ends at 6
// and would pass. An empty entry may start exactly at fileSize.
bool Entry::InFile(uint64_t fileSize) const {
  return sizeKnown && size >= 0 && offset >= 0 && static_cast<uint64_t>(End()) <= fileSize;
}

uint64_t DirectoryExtent(int32_t entryCount) {
  if (entryCount < 0) return 0;
  // The slot just past the directory is slot `entryCount`.
  return libpak::SlotPosition(static_cast<uint64_t>(entryCount)) + libpak::kDataOffsetOffset + libpak::kFieldSize;
}

bool DirectoryInFile(const Directory& dir) {
  // Tested first, as a negative count cast to uint64_t would become a huge slot number.
  return dir.entryCount < 0 ||
         libpak::SlotPosition(static_cast<uint64_t>(dir.entryCount)) <= std::min(dir.fileSize, kPositionLimit);
}

Directory ParseHead(const unsigned char* header, uint64_t fileSize) {
  Directory dir;
  dir.fileSize = fileSize;
  const libpak::PakHeader h = libpak::DecodeHeader(header);
  if (!libpak::HasSignature(h)) return dir;
  dir.isPak = true;
  dir.entryCount = h.EntryCount;
  if (h.EntryCount < 0) {
    dir.problems.push_back("entry count " + std::to_string(h.EntryCount) + " is negative");
    return dir;
  }
  const uint64_t count = static_cast<uint64_t>(h.EntryCount);
  const uint64_t directoryEnd = libpak::SlotPosition(count);
  const uint64_t limit = std::min(fileSize, kPositionLimit);
  if (directoryEnd > limit) {
    dir.problems.push_back("directory of " + std::to_string(count) + " entries ends at byte " +
                           std::to_string(directoryEnd) + ", past " +
                           (fileSize <= kPositionLimit
                                ? "the end of the file (" + std::to_string(fileSize) + " bytes)"
                                : "byte " + std::to_string(kPositionLimit) + ", where 32-bit positions end"));
  }
  // The guard keeps the unsigned subtraction from wrapping. The first slot's fields end at byte 68
  // and slots are 64 bytes, so 3 declared entries in a 140-byte file give (140 - 68) / 64 + 1 = 2
  // usable ones.
  if (limit >= libpak::SlotPosition(0) + kFieldsEnd)
    dir.usable = static_cast<uint32_t>(
        std::min<uint64_t>(count, (limit - libpak::SlotPosition(0) - kFieldsEnd) / libpak::kEntrySize + 1));
  return dir;
}

void DecodeEntries(std::span<const unsigned char> slots, uint32_t first, uint32_t n, std::vector<Entry>* out) {
  out->clear();
  const uint64_t have = slots.size() >= kFieldsEnd ? (slots.size() - kFieldsEnd) / libpak::kEntrySize + 1 : 0;
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(n, have));
  // After clear() this builds fresh entries, so sizeKnown starts true and nothing of an earlier
  // window remains.
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* slot = slots.data() + libpak::kEntrySize * i;
    const libpak::PakEntry raw = libpak::DecodeEntry(slot);
    Entry& e = (*out)[i];
    e.index = first + i;
    const std::string name = libpak::EntryName(raw);
    e.rawLength = static_cast<uint8_t>(name.size());
    std::memcpy(e.rawName, name.data(), name.size());
    e.offset = raw.DataOffset;
    e.storedSize = raw.StoredSize;
    e.spare = libpak::ReadU32LE(slot + libpak::kSpareOffset);
    // A stored size of 0 means the size follows from the next slot's DataOffset, so `slots` must
    // reach past the window for its last entry. Otherwise size stays 0 and only sizeKnown tells
    // that from an empty entry.
    if (raw.StoredSize != 0) {
      e.size = raw.StoredSize;
    } else if (libpak::kEntrySize * (i + 1) + kFieldsEnd <= slots.size()) {
      // The next slot; for the last entry, the slot just past the directory.
      const int32_t next = libpak::ReadI32LE(slot + libpak::kEntrySize + libpak::kDataOffsetOffset);
      e.size = libpak::EntrySize(0, raw.DataOffset, next);
    } else {
      e.sizeKnown = false;
    }
  }
}

Directory ParseDirectory(std::span<const unsigned char> prefix, uint64_t fileSize) {
  const uint64_t available = std::min<uint64_t>({prefix.size(), fileSize, kPositionLimit});
  if (available < libpak::kHeaderSize) {
    Directory dir;
    dir.fileSize = fileSize;
    return dir;
  }
  Directory dir = ParseHead(prefix.data(), fileSize);
  if (dir.usable == 0) return dir;
  // usable was counted from the file length, so a shorter prefix can yield fewer entries than
  // that.
  const auto slots = prefix.subspan(libpak::kDirectoryOffset,
                                    static_cast<std::size_t>(std::max<uint64_t>(available, libpak::kDirectoryOffset) -
                                                             libpak::kDirectoryOffset));
  DecodeEntries(slots, 0, dir.usable, &dir.entries);
  return dir;
}

}  // namespace libpak
