/*
 * Works out, from an archive's bytes, the listing, the lookup and the copied bytes a correct run
 * must produce, together with the code of any fatal end. ListingOf and LookupOf decode fields
 * through I32At, LookupOf after FieldReadCode has judged the position. A failing read ends the
 * calculation at once, and whatever was gathered until then stays in the result. LookupOf's offset
 * and size have the types CopyOf takes, so the two can be chained.
 */
#include "tests/support/pak_model.h"

#include <algorithm>

namespace paktest {

namespace {

constexpr int32_t kReadPastEnd = 100;
constexpr int32_t kNegativeSeek = 131;
constexpr int64_t kPositionLimit = int64_t{1} << 31;

int32_t I32At(const Bytes& a, int64_t at) {
  const auto p = static_cast<std::size_t>(at);
  // The bytes are little-endian and are joined as unsigned, so that a top byte of 0x80 or more is
  // not shifted into a sign bit. All four bytes must exist.
  return static_cast<int32_t>(uint32_t{a[p]} | uint32_t{a[p + 1]} << 8 | uint32_t{a[p + 2]} << 16 |
                              uint32_t{a[p + 3]} << 24);
}

// Reading the 4 bytes at `at`: 131 for a position the 32-bit seek cannot
// reach, 100 when they are not all in the file, 0 when readable.
int32_t FieldReadCode(const Bytes& a, int64_t at) {
  // Tested before the file's end, because such a position usually lies past both limits and must
  // then give 131, not 100.
  if (at >= kPositionLimit) return kNegativeSeek;
  if (at + 4 > static_cast<int64_t>(a.size())) return kReadPastEnd;
  return 0;
}

}  // namespace

ExpectedListing ListingOf(const Bytes& a) {
  ExpectedListing e;
  if (a.size() < 8) {
    e.ends = true;
    e.code = kReadPastEnd;
    return e;
  }
  if (!(a[0] == 'p' && a[1] == 'a' && a[2] == 'k' && a[3] == ' ')) {
    e.notPak = true;
    return e;
  }
  e.entryCount = I32At(a, 4);
  // A negative count runs no round and leaves an ordinary, empty listing.
  for (int64_t k = 0; k < e.entryCount; ++k) {
    const int64_t at = 32 + 64 * k;  // the listing reads bytes 0 .. 31 of entry k
    if (at + 32 > static_cast<int64_t>(a.size())) {
      e.ends = true;
      e.code = kReadPastEnd;
      return e;
    }
    // Byte 0 is the name's length. It is capped at 23, so a length of 200 still reads only bytes 1
    // .. 23.
    const std::size_t taken = std::min<std::size_t>(a[static_cast<std::size_t>(at)], 23);
    std::string name;
    for (std::size_t i = 0; i < taken; ++i) {
      const unsigned char c = a[static_cast<std::size_t>(at) + 1 + i];
      if (c == 0) break;
      name.push_back(static_cast<char>(c));
    }
    e.rows.push_back(name);
  }
  return e;
}

ExpectedLookup LookupOf(const Bytes& a, int64_t row) {
  ExpectedLookup e;
  // For row 33554431 the offset field lies at exactly 2^31, the first position that gives 131.
  const int64_t slot = 32 + 64 * row;
  // DataOffset first, then StoredSize.
  if (const int32_t code = FieldReadCode(a, slot + 32)) {
    e.ends = true;
    e.code = code;
    return e;
  }
  e.offsetStored = true;
  e.offset = I32At(a, slot + 32);
  if (const int32_t code = FieldReadCode(a, slot + 24)) {
    e.ends = true;
    e.code = code;
    return e;
  }
  e.size = I32At(a, slot + 24);
  if (e.size == 0) {
    // A stored size of 0 means the data runs up to the next entry's offset: with offsets 300 and
    // 1000 the size is 700.
    const int64_t next = slot + 64 + 32;
    if (const int32_t code = FieldReadCode(a, next)) {
      e.ends = true;
      e.code = code;
      return e;
    }
    // Unsigned subtraction wraps where a signed one could overflow on hostile offsets.
    e.size = static_cast<int32_t>(static_cast<uint32_t>(I32At(a, next)) -
                                  static_cast<uint32_t>(e.offset));
  }
  return e;
}

ExpectedCopy CopyOf(const Bytes& a, int32_t offset, int32_t size) {
  ExpectedCopy e;
  if (offset < 0) {
    e.ends = true;
    e.code = kNegativeSeek;
    return e;
  }
  // Exactly the entry's bytes that the file holds; nothing for a size that
  // is not positive.
  const int64_t begin = std::min<int64_t>(offset, static_cast<int64_t>(a.size()));
  // Widened before adding, so offset plus size cannot overflow. Offset 10 and size 100 in a file
  // of 50 bytes give bytes 10 .. 49.
  const int64_t end = std::min<int64_t>(int64_t{offset} + std::max(size, 0), static_cast<int64_t>(a.size()));
  if (end > begin) e.output.assign(a.begin() + begin, a.begin() + end);
  return e;
}

}  // namespace paktest
