// Audio entry data built field by field: Ogg pages with correct CRCs, a
// Vorbis identification packet, WAV chunks. For tests that need a given
// channel count, rate, granule position or data size.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tests/support/bytes.h"

namespace paktest {

// Ogg's CRC-32 computed here bit by bit from the polynomial (0x04C11DB7,
// most significant bit first, start 0, nothing inverted), for checks that
// do not lean on libpak's. `page` with its CRC field as zeros.
uint32_t BitwiseOggCrc(const Bytes& page);
// A page written field by field: any version, lacing values and body as
// given (not checked against each other), and the CRC over them.
Bytes RawOggPage(unsigned char version, unsigned char flags, uint64_t granule, uint32_t serial, uint32_t sequence,
                 const Bytes& lacing, const Bytes& body);
// One Ogg page holding `body` as one packet, with a correct CRC.
Bytes OggPage(uint64_t granule, uint32_t serial, uint32_t sequence, const Bytes& body, unsigned char flags = 0);
// A Vorbis identification packet (the first page's only packet).
Bytes VorbisId(unsigned char channels, uint32_t rate);
// A stream: the identification page, then one page ending at `granule`.
Bytes OggStream(unsigned char channels, uint32_t rate, uint64_t granule, uint32_t serial = 9);

// A RIFF chunk: id, size (`declared` when given, else the body's), body
// padded to an even length.
Bytes Chunk(const char* id, const Bytes& body, uint32_t declared = 0xFFFFFFFF);
// The body of a PCM "fmt " chunk; the byte rate follows from the rest.
Bytes Fmt(uint16_t channels, uint32_t rate, uint16_t bits);
// "RIFF" size "WAVE" and the chunks.
Bytes Riff(const Bytes& chunks);

Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace paktest
