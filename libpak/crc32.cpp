#include "libpak/crc32.h"

#include <array>

#include "libpak/bytes.h"

namespace libpak {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected

// Slicing by 8: eight table lookups per 8 bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // Table s carries a byte past s further zero bytes, so each table builds on the one before and
  // t[0] must be complete first.
  for (uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
const Tables kTables = MakeTables();

// Ogg's: most significant bit first, also sliced by 8 (table k: a byte
// followed by k zero bytes), as a tagged copy checks and makes header pages
// of up to 64 KiB for every track.
Tables MakeOggTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[0][i] = r;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

// The bits of v in the other order: Ogg's CRC as the reflected one's
// polynomial, and back.
uint32_t Reflect(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = r << 1 | (v & 1);
  return r;
}

// Polynomials over GF(2) modulo the CRC's, bit-reflected: a * b.
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = b & 1 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 * n) modulo the polynomial: what appending n zero bytes multiplies
// by; from the powers x^(8 * 2^i), worked out once (renumbering asks for
// one per page).
uint32_t ZeroBytesOperator(uint64_t n) {
  static const std::array<uint32_t, 64> powers = [] {
    std::array<uint32_t, 64> p{};
    p[0] = 1u << 23;  // x^8: one byte
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = MultiplyModP(p[i - 1], p[i - 1]);
    return p;
  }();
  uint32_t result = 1u << 31;  // x^0
  for (std::size_t i = 0; n != 0; n >>= 1, ++i)
    if (n & 1) result = MultiplyModP(powers[i], result);
  return result;
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::span<const unsigned char> bytes) {
  const Tables& t = kTables;
  uint32_t c = ~crc;
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    const uint32_t lo = c ^ libpak::ReadU32LE(p);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return MultiplyModP(ZeroBytesOperator(lengthB), crcA) ^ crcB;
}

uint32_t OggCrc(std::span<const unsigned char> bytes, uint32_t crc) {
  static const Tables t = MakeOggTables();
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    crc ^= libpak::ReadU32BE(p);
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n != 0; ++p, --n) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
  return crc;
}

uint32_t OggCrcAppendZeros(uint32_t crc, uint64_t zeros) {
  // No start value and no inversion: the CRC of the message times x^(8 zeros).
  return Reflect(MultiplyModP(ZeroBytesOperator(zeros), Reflect(crc)));
}

}  // namespace libpak
