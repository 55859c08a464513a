// SHA-256 (FIPS 180-4), fed in pieces: what a mod file names each new
// track by, beside its CRC-32.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace libpak {

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const unsigned char> bytes);
  // The digest; the object is spent.
  std::array<unsigned char, 32> Final();

 private:
  void Block(const unsigned char* p);
  std::array<uint32_t, 8> h_;
  std::array<unsigned char, 64> buf_{};
  std::size_t used_ = 0;
  uint64_t length_ = 0;
};

// 64 lower-case hex digits.
std::string HexDigest(const std::array<unsigned char, 32>& digest);

}  // namespace libpak
