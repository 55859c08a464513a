/*
 * Turns a list of entry specs and optional overrides into the bytes of an archive. The setters
 * return the builder, so calls chain; Build then writes header, directory, one extra slot and the
 * data, taking an override wherever one was set. The generators below supply repeatable entry
 * data.
 */
#include "tests/support/pak_builder.h"

#include <algorithm>
#include <cstring>

#include "libpak/pak_format.h"

namespace paktest {

PakBuilder& PakBuilder::Add(std::string name, Bytes data) {
  EntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  return Add(std::move(e));
}

PakBuilder& PakBuilder::Add(EntrySpec entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

PakBuilder& PakBuilder::EntryCount(int32_t count) {
  entryCount_ = count;
  return *this;
}

PakBuilder& PakBuilder::Signature(uint32_t signature) {
  signature_ = signature;
  return *this;
}

PakBuilder& PakBuilder::SlotAfterLast(int32_t dataOffset) {
  slotAfterLast_ = dataOffset;
  return *this;
}

// Counts data.size(), not storedSize, so a false stored size moves nothing. With data of 10, 20
// and 5 bytes, entry 2 starts 30 bytes after the first. Another Add shifts the result by a slot,
// so ask once all entries are in; i must be below their number.
int32_t PakBuilder::DataOffsetOf(std::size_t i) const {
  // Data starts after the directory and the slot after it.
  std::size_t at = libpak::SlotPosition(entries_.size() + 1);
  for (std::size_t j = 0; j < i; ++j) at += entries_[j].data.size();
  return entries_[i].dataOffset.value_or(static_cast<int32_t>(at));
}

Bytes PakBuilder::Build() const {
  const std::size_t dataStart = libpak::SlotPosition(entries_.size() + 1);
  Bytes out(dataStart, 0);
  libpak::WriteU32LE(&out[libpak::kSignatureOffset], signature_.value_or(libpak::kSignature));
  libpak::WriteU32LE(&out[libpak::kEntryCountOffset],
                  static_cast<uint32_t>(entryCount_.value_or(static_cast<int32_t>(entries_.size()))));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const EntrySpec& e = entries_[i];
    unsigned char* slot = &out[libpak::SlotPosition(i)];
    // A 300-byte name gets length 255 here, though fewer characters are copied below.
    slot[libpak::kNameLengthOffset] =
        e.nameLength.value_or(static_cast<uint8_t>(std::min<std::size_t>(e.name.size(), 255)));
    std::copy_n(e.name.begin(), std::min(e.name.size(), libpak::kNameCharsSize),
                slot + libpak::kNameCharsOffset);
    libpak::WriteU32LE(slot + libpak::kStoredSizeOffset,
                    static_cast<uint32_t>(e.storedSize.value_or(static_cast<int32_t>(e.data.size()))));
    libpak::WriteU32LE(slot + libpak::kDataOffsetOffset, static_cast<uint32_t>(DataOffsetOf(i)));
  }
  // Same order as DataOffsetOf sums; an overridden dataOffset changes the field only, not where
  // the bytes go.
  for (const EntrySpec& e : entries_) out.insert(out.end(), e.data.begin(), e.data.end());
  // Taken after the inserts, which may reallocate the buffer.
  unsigned char* after = &out[libpak::SlotPosition(entries_.size())];
  libpak::WriteU32LE(after + libpak::kDataOffsetOffset,
                  static_cast<uint32_t>(slotAfterLast_.value_or(static_cast<int32_t>(out.size()))));
  return out;
}

// The state carries over from byte to byte, so a shorter pattern is a prefix of a longer one with
// the same seed.
Bytes Pattern(std::size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<unsigned char>(x);
  }
  return b;
}

// An n below 4 is raised to 4 to hold the magic.
Bytes OggData(std::size_t n, uint32_t seed) {
  Bytes b = Pattern(std::max<std::size_t>(n, 4), seed);
  std::memcpy(b.data(), "OggS", 4);
  return b;
}

Bytes WavData(std::size_t n, uint32_t seed) {
  Bytes b = Pattern(std::max<std::size_t>(n, 12), seed);
  std::memcpy(b.data(), "RIFF", 4);
  std::memcpy(b.data() + 8, "WAVE", 4);
  return b;
}

Bytes PlainData(std::size_t n, uint32_t seed) {
  Bytes b = Pattern(n, seed);
  if (!b.empty()) b[0] = 'x';  // never "OggS" or "RIFF"
  return b;
}

}  // namespace paktest
