#include "pakx/directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pakx {

namespace {
// The first read takes this much of the file; the directories of real
// archives (a few hundred entries) fit, so one read is all there is.
// Larger ones are read window by window.
constexpr std::size_t kFirstRead = 64 * 1024;
}  // namespace

bool Entry::InFile(uint64_t fileSize) const {
  return sizeKnown && size >= 0 && offset >= 0 && static_cast<uint64_t>(End()) <= fileSize;
}

uint64_t DirectoryExtent(int32_t entryCount) {
  if (entryCount < 0) return 0;
  // The slot just past the directory is slot `entryCount`.
  return pak::SlotPosition(static_cast<uint64_t>(entryCount)) + pak::kDataOffsetOffset + pak::kFieldSize;
}

namespace {

// An entry is usable when its fields up to DataOffset are there.
constexpr uint64_t kFieldsEnd = pak::kDataOffsetOffset + pak::kFieldSize;

// Header, problems and usable count of a file whose first `available`
// bytes (at least the header) are `header`.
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

}  // namespace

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

int ReadDirectoryHead(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<uint64_t>(fileSize, kFirstRead)));
  std::size_t got = 0;
  const int err = io::ReadFully(io, archive, buffer.data(), buffer.size(), 0, &got);
  if (err != 0) return err;
  if (got < pak::kHeaderSize) {
    *out = Directory();
    out->fileSize = fileSize;
    return 0;
  }
  *out = ParseHead(buffer.data(), fileSize);
  // A directory that fits in the first read is decoded from it.
  const uint64_t need = std::min({pak::SlotPosition(out->usable) + kFieldsEnd, fileSize, kPositionLimit});
  if (out->usable > 0 && got >= need)
    DecodeEntries({buffer.data() + pak::kDirectoryOffset, got - pak::kDirectoryOffset}, 0, out->usable, &out->entries);
  return 0;
}

int ReadEntries(io::Io& io, io::Handle archive, const Directory& dir, uint32_t first, uint32_t n,
                std::vector<Entry>* out) {
  out->clear();
  if (first >= dir.usable) return 0;
  n = std::min(n, dir.usable - first);
  // Up to the next slot's DataOffset, never past the file or the positions.
  const uint64_t from = pak::SlotPosition(first);
  const uint64_t to = std::min({pak::SlotPosition(uint64_t{first} + n) + kFieldsEnd, dir.fileSize, kPositionLimit});
  std::vector<unsigned char> bytes(static_cast<std::size_t>(to - from));
  std::size_t got = 0;
  const int err = io::ReadFully(io, archive, bytes.data(), bytes.size(), from, &got);
  if (err != 0) return err;
  DecodeEntries({bytes.data(), got}, first, n, out);
  return 0;
}

int ReadDirectory(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out) {
  int err = ReadDirectoryHead(io, archive, fileSize, out);
  std::vector<Entry> window;
  for (uint32_t first = static_cast<uint32_t>(out->entries.size()); err == 0 && first < out->usable;
       first += kWindowEntries) {
    err = ReadEntries(io, archive, *out, first, kWindowEntries, &window);
    out->entries.insert(out->entries.end(), window.begin(), window.end());
    if (window.size() < std::min(kWindowEntries, out->usable - first)) break;  // the file shrank
  }
  return err;
}

}  // namespace pakx
