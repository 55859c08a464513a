// Writes test archives in code. Entries get their data laid out one after
// another after the directory unless a test places it; every field can be
// overridden to build the malformed archives that old or modded games have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace paktest {

struct EntrySpec {
  std::string name;  // bytes stored in NameChars (at most 23 are stored)
  Bytes data;
  std::optional<uint8_t> nameLength;  // default: name.size() capped at 255
  std::optional<int32_t> storedSize;  // default: data.size()
  std::optional<int32_t> dataOffset;  // default: where the builder puts data
};

class PakBuilder {
 public:
  PakBuilder& Add(std::string name, Bytes data);
  PakBuilder& Add(EntrySpec entry);
  // Overrides the header's EntryCount (default: the number of entries).
  PakBuilder& EntryCount(int32_t count);
  PakBuilder& Signature(uint32_t signature);
  // DataOffset written into the slot just past the directory (the "next"
  // offset of the last entry). Default: the end of the data.
  PakBuilder& SlotAfterLast(int32_t dataOffset);

  // Offset of the first data byte of entry i in the built archive.
  int32_t DataOffsetOf(std::size_t i) const;
  Bytes Build() const;

 private:
  std::vector<EntrySpec> entries_;
  std::optional<int32_t> entryCount_;
  std::optional<uint32_t> signature_;
  std::optional<int32_t> slotAfterLast_;
};

// Deterministic filler bytes, different for every seed.
Bytes Pattern(std::size_t size, uint32_t seed = 1);

// Entry data whose head detects as Ogg ("OggS"), WAV ("RIFF....WAVE") or
// plain data (never either), at least as long as its magic.
Bytes OggData(std::size_t n, uint32_t seed);
Bytes WavData(std::size_t n, uint32_t seed);
Bytes PlainData(std::size_t n, uint32_t seed);

}  // namespace paktest
