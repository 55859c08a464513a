// CRC-32 (ISO-HDLC: reflected 0x04C11DB7, as zip and zlib use it).
#pragma once

#include <cstdint>
#include <span>

namespace pakx {

// Fed in pieces: start with 0, hand back what the last piece returned.
uint32_t Crc32(uint32_t crc, std::span<const unsigned char> bytes);

// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and B's
// length: pieces read apart (or a file's slices) give the whole's CRC.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace pakx
