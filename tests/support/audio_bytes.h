// Audio entry data built field by field: Ogg pages with correct CRCs, a
// Vorbis identification packet, WAV chunks. For tests that need a given
// channel count, rate, granule position or data size.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tests/support/bytes.h"

namespace paktest {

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
