// Damaged copies of an archive for the truncation and bit-flip sweeps.
#pragma once

#include <cstddef>

#include "tests/support/bytes.h"

namespace paktest {

// The first `length` bytes (all of them when it is longer).
Bytes Cut(const Bytes& whole, std::size_t length);

// Calls visit(at, bit, variant) for every single-bit flip of bytes
// [0, end); returns how many variants it made.
template <class Visit>
std::size_t ForEachBitFlip(const Bytes& whole, std::size_t end, Visit&& visit) {
  std::size_t flips = 0;
  for (std::size_t at = 0; at < end; ++at) {
    for (int bit = 0; bit < 8; ++bit, ++flips) {
      Bytes variant = whole;
      variant[at] ^= static_cast<unsigned char>(1u << bit);
      visit(at, bit, variant);
    }
  }
  return flips;
}

}  // namespace paktest
