/*
 * Copies a prefix, clamping the length so the end iterator stays inside the buffer.
 */
#include "tests/support/damage.h"

#include <algorithm>

namespace paktest {

Bytes Cut(const Bytes& whole, std::size_t length) {
  return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(length, whole.size())));
}

}  // namespace paktest
