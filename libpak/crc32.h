// The two CRC-32s of the files here, over the one polynomial 0x04C11DB7:
// zip's and zlib's (ISO-HDLC: reflected, start and end inverted), and Ogg's
// (not reflected, starting at 0, nothing inverted). Both are linear over
// GF(2), so a CRC can be carried past bytes not read (zeros, or another
// piece whose CRC is known) by one multiplication, done here alone.
#pragma once

#include <cstdint>
#include <span>

namespace libpak {

// Fed in pieces: start with 0, hand back what the last piece returned.
uint32_t Crc32(uint32_t crc, std::span<const unsigned char> bytes);

// The CRC-32 of A followed by B, from the CRC-32 of A, that of B and B's
// length: pieces read apart (or a file's slices) give the whole's CRC.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

// Ogg's CRC-32 of `bytes` going on from `crc` (start 0).
uint32_t OggCrc(std::span<const unsigned char> bytes, uint32_t crc = 0);

// Ogg's CRC-32 of a message followed by `zeros` zero bytes, from the
// message's own: how a change of a few bytes `zeros` bytes before the end of
// a page moves the page's CRC (OggCrc of the change, carried past the rest).
uint32_t OggCrcAppendZeros(uint32_t crc, uint64_t zeros);

}  // namespace libpak
