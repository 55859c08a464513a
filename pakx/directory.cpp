#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/directory.h"

#include <algorithm>

namespace pakx {

namespace {
// The first read takes this much of the file; the directories of real
// archives (a few hundred entries) fit, so one read is all there is.
// Larger ones are read window by window.
constexpr std::size_t kFirstRead = 64 * 1024;
}  // namespace

int ReadDirectoryHead(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<uint64_t>(fileSize, kFirstRead)));
  std::size_t got = 0;
  const int err = io::ReadFully(io, archive, buffer.data(), buffer.size(), 0, &got);
  if (err != 0) return err;
  if (got < libpak::kHeaderSize) {
    *out = Directory();
    out->fileSize = fileSize;
    return 0;
  }
  *out = ParseHead(buffer.data(), fileSize);
  // A directory that fits in the first read is decoded from it.
  const uint64_t need = std::min({libpak::SlotPosition(out->usable) + kFieldsEnd, fileSize, kPositionLimit});
  if (out->usable > 0 && got >= need)
    DecodeEntries({buffer.data() + libpak::kDirectoryOffset, got - libpak::kDirectoryOffset}, 0, out->usable, &out->entries);
  return 0;
}

int ReadEntries(io::Io& io, io::Handle archive, const Directory& dir, uint32_t first, uint32_t n,
                std::vector<Entry>* out) {
  out->clear();
  if (first >= dir.usable) return 0;
  n = std::min(n, dir.usable - first);
  // Up to the next slot's DataOffset, never past the file or the positions.
  const uint64_t from = libpak::SlotPosition(first);
  const uint64_t to = std::min({libpak::SlotPosition(uint64_t{first} + n) + kFieldsEnd, dir.fileSize, kPositionLimit});
  std::vector<unsigned char> bytes(static_cast<std::size_t>(to - from));
  std::size_t got = 0;
  const int err = io::ReadFully(io, archive, bytes.data(), bytes.size(), from, &got);
  if (err != 0) return err;
  DecodeEntries({bytes.data(), got}, first, n, out);
  return 0;
}

int ReadRemainingEntries(io::Io& io, io::Handle archive, Directory* out) {
  int err = 0;
  std::vector<Entry> window;
  // Exactly: growing by doubling would, for a moment, hold half as much again.
  out->entries.reserve(out->usable);
  for (uint32_t first = static_cast<uint32_t>(out->entries.size()); err == 0 && first < out->usable;
       first += kWindowEntries) {
    err = ReadEntries(io, archive, *out, first, kWindowEntries, &window);
    out->entries.insert(out->entries.end(), window.begin(), window.end());
    if (window.size() < std::min(kWindowEntries, out->usable - first)) break;  // the file shrank
  }
  return err;
}

int ReadDirectory(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out) {
  const int err = ReadDirectoryHead(io, archive, fileSize, out);
  return err != 0 ? err : ReadRemainingEntries(io, archive, out);
}

}  // namespace pakx
