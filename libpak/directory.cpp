#include "libpak/directory.h"

#include <algorithm>
#include <cstring>

namespace pakx {

bool Entry::InFile(uint64_t fileSize) const {
  return sizeKnown && size >= 0 && offset >= 0 && static_cast<uint64_t>(End()) <= fileSize;
}

uint64_t DirectoryExtent(int32_t entryCount) {
  if (entryCount < 0) return 0;
  // The slot just past the directory is slot `entryCount`.
  return pak::SlotPosition(static_cast<uint64_t>(entryCount)) + pak::kDataOffsetOffset + pak::kFieldSize;
}

bool DirectoryInFile(const Directory& dir) {
  return dir.entryCount < 0 ||
         pak::SlotPosition(static_cast<uint64_t>(dir.entryCount)) <= std::min(dir.fileSize, kPositionLimit);
}

Directory ParseHead(const unsigned char* header, uint64_t fileSize) {
  Directory dir;
  dir.fileSize = fileSize;
  const pak::PakHeader h = pak::DecodeHeader(header);
  if (!pak::HasSignature(h)) return dir;
  dir.isPak = true;
  dir.entryCount = h.EntryCount;
  if (h.EntryCount < 0) {
    dir.problems.push_back("entry count " + std::to_string(h.EntryCount) + " is negative");
    return dir;
  }
  const uint64_t count = static_cast<uint64_t>(h.EntryCount);
  const uint64_t directoryEnd = pak::SlotPosition(count);
  const uint64_t limit = std::min(fileSize, kPositionLimit);
  if (directoryEnd > limit) {
    dir.problems.push_back("directory of " + std::to_string(count) + " entries ends at byte " +
                           std::to_string(directoryEnd) + ", past " +
                           (fileSize <= kPositionLimit
                                ? "the end of the file (" + std::to_string(fileSize) + " bytes)"
                                : "byte " + std::to_string(kPositionLimit) + ", where 32-bit positions end"));
  }
  if (limit >= pak::SlotPosition(0) + kFieldsEnd)
    dir.usable = static_cast<uint32_t>(
        std::min<uint64_t>(count, (limit - pak::SlotPosition(0) - kFieldsEnd) / pak::kEntrySize + 1));
  return dir;
}

void DecodeEntries(std::span<const unsigned char> slots, uint32_t first, uint32_t n, std::vector<Entry>* out) {
  out->clear();
  const uint64_t have = slots.size() >= kFieldsEnd ? (slots.size() - kFieldsEnd) / pak::kEntrySize + 1 : 0;
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(n, have));
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* slot = slots.data() + pak::kEntrySize * i;
    const pak::PakEntry raw = pak::DecodeEntry(slot);
    Entry& e = (*out)[i];
    e.index = first + i;
    const std::string name = pak::EntryName(raw);
    e.rawLength = static_cast<uint8_t>(name.size());
    std::memcpy(e.rawName, name.data(), name.size());
    e.offset = raw.DataOffset;
    e.storedSize = raw.StoredSize;
    e.spare = pak::ReadU32LE(slot + pak::kSpareOffset);
    if (raw.StoredSize != 0) {
      e.size = raw.StoredSize;
    } else if (pak::kEntrySize * (i + 1) + kFieldsEnd <= slots.size()) {
      // The next slot; for the last entry, the slot just past the directory.
      const int32_t next = pak::ReadI32LE(slot + pak::kEntrySize + pak::kDataOffsetOffset);
      e.size = pak::EntrySize(0, raw.DataOffset, next);
    } else {
      e.sizeKnown = false;
    }
  }
}

Directory ParseDirectory(std::span<const unsigned char> prefix, uint64_t fileSize) {
  const uint64_t available = std::min<uint64_t>({prefix.size(), fileSize, kPositionLimit});
  if (available < pak::kHeaderSize) {
    Directory dir;
    dir.fileSize = fileSize;
    return dir;
  }
  Directory dir = ParseHead(prefix.data(), fileSize);
  if (dir.usable == 0) return dir;
  const auto slots = prefix.subspan(pak::kDirectoryOffset,
                                    static_cast<std::size_t>(std::max<uint64_t>(available, pak::kDirectoryOffset) -
                                                             pak::kDirectoryOffset));
  DecodeEntries(slots, 0, dir.usable, &dir.entries);
  return dir;
}

}  // namespace pakx
