#include "pakx/directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pakx {

namespace {
// The first read takes this much of the file; the directories of real
// archives (a few hundred entries) fit, so one read is all there is.
constexpr std::size_t kFirstRead = 64 * 1024;
}  // namespace

bool Entry::InFile(uint64_t fileSize) const {
  return sizeKnown && size >= 0 && offset >= 0 && static_cast<uint64_t>(End()) <= fileSize;
}

uint64_t DirectoryExtent(int32_t entryCount) {
  if (entryCount < 0) return 0;
  // The slot just past the directory is slot `entryCount`.
  return pak::kDirectoryOffset + pak::kEntrySize * static_cast<uint64_t>(entryCount) + pak::kDataOffsetOffset +
         pak::kFieldSize;
}

Directory ParseDirectory(std::span<const unsigned char> prefix, uint64_t fileSize) {
  Directory dir;
  dir.fileSize = fileSize;
  const uint64_t available = std::min<uint64_t>(prefix.size(), fileSize);
  if (available < pak::kHeaderSize) return dir;
  const pak::PakHeader header = pak::DecodeHeader(prefix.data());
  if (!pak::HasSignature(header)) return dir;
  dir.isPak = true;
  dir.entryCount = header.EntryCount;
  if (header.EntryCount < 0) {
    dir.problems.push_back("entry count " + std::to_string(header.EntryCount) + " is negative");
    return dir;
  }
  const uint64_t count = static_cast<uint64_t>(header.EntryCount);
  const uint64_t directoryEnd = pak::kDirectoryOffset + pak::kEntrySize * count;
  if (directoryEnd > fileSize) {
    dir.problems.push_back("directory of " + std::to_string(count) + " entries ends at byte " +
                           std::to_string(directoryEnd) + ", past the end of the file (" +
                           std::to_string(fileSize) + " bytes)");
  }
  // An entry is usable when its fields up to DataOffset are there.
  const uint64_t fieldsEnd = pak::kDataOffsetOffset + pak::kFieldSize;
  uint64_t usable = 0;
  if (available >= pak::kDirectoryOffset + fieldsEnd)
    usable = std::min<uint64_t>(count, (available - pak::kDirectoryOffset - fieldsEnd) / pak::kEntrySize + 1);
  dir.entries.resize(static_cast<std::size_t>(usable));
  for (uint64_t k = 0; k < usable; ++k) {
    const unsigned char* slot = prefix.data() + pak::kDirectoryOffset + pak::kEntrySize * k;
    const pak::PakEntry raw = pak::DecodeEntry(slot);
    Entry& e = dir.entries[static_cast<std::size_t>(k)];
    e.index = static_cast<uint32_t>(k);
    const std::string name = pak::EntryName(raw);
    e.rawLength = static_cast<uint8_t>(name.size());
    std::memcpy(e.rawName, name.data(), name.size());
    e.offset = raw.DataOffset;
    e.storedSize = raw.StoredSize;
    if (raw.StoredSize != 0) {
      e.size = raw.StoredSize;
    } else if (pak::kDirectoryOffset + pak::kEntrySize * (k + 1) + fieldsEnd <= available) {
      // The next slot; for the last entry, the slot just past the directory.
      const int32_t next = pak::ReadI32LE(slot + pak::kEntrySize + pak::kDataOffsetOffset);
      e.size = pak::EntrySize(0, raw.DataOffset, next);
    } else {
      e.sizeKnown = false;
    }
  }
  return dir;
}

int ReadDirectory(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<uint64_t>(fileSize, kFirstRead)));
  std::size_t got = 0;
  int err = io::ReadFully(io, archive, buffer.data(), buffer.size(), 0, &got);
  if (err != 0) return err;
  buffer.resize(got);
  if (got >= pak::kHeaderSize) {
    const pak::PakHeader header = pak::DecodeHeader(buffer.data());
    const uint64_t extent = std::min<uint64_t>(DirectoryExtent(header.EntryCount), fileSize);
    if (pak::HasSignature(header) && extent > got && got == kFirstRead) {
      // The rest of the directory in one more read.
      buffer.resize(static_cast<std::size_t>(extent));
      std::size_t more = 0;
      err = io::ReadFully(io, archive, buffer.data() + got, buffer.size() - got, got, &more);
      if (err != 0) return err;
      buffer.resize(got + more);
    }
  }
  *out = ParseDirectory(buffer, fileSize);
  return 0;
}

}  // namespace pakx
