// The pieces of a new file, in file order: a range of the old file, all of
// one replacement, or new bytes. The rewrite plan describes a new archive in
// them and the tagger a tagged copy of an entry; writers turn them into a
// file (the old ranges by the kernel's copy where it can), verifiers read
// them back, and the page builds a Blob from the same list through its
// bindings. A piece never holds the bytes it copies, only where they are.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace libpak {

struct Piece {
  enum class Kind : uint8_t {
    Old,          // [from, from + size) of the file the new one is made from
    Replacement,  // all `size` bytes of replacement number `replacement`
    Bytes,        // `bytes`, new
  };
  Kind kind = Kind::Old;
  uint64_t from = 0;         // Old
  uint64_t size = 0;         // Old, Replacement: bytes; Bytes: bytes.size()
  uint32_t replacement = 0;  // Replacement
  std::vector<unsigned char> bytes;  // Bytes

  static Piece OldRange(uint64_t from, uint64_t size) {
    Piece p;
    p.kind = Kind::Old;
    p.from = from;
    p.size = size;
    return p;
  }
  static Piece WholeReplacement(uint32_t replacement, uint64_t size) {
    Piece p;
    p.kind = Kind::Replacement;
    p.replacement = replacement;
    p.size = size;
    return p;
  }
  static Piece NewBytes(std::vector<unsigned char> bytes) {
    Piece p;
    p.kind = Kind::Bytes;
    p.size = bytes.size();
    p.bytes = std::move(bytes);
    return p;
  }
};

// The length of the file the pieces make.
inline uint64_t PiecesSize(std::span<const Piece> pieces) {
  uint64_t n = 0;
  for (const Piece& p : pieces) n += p.size;
  return n;
}

}  // namespace libpak
