/*
 * Builds small Ogg and RIFF/WAVE images in memory, with header fields written low byte first. On
 * the Ogg side, a body is cut into lacing values, wrapped in a page header and then given its
 * checksum; the WAVE side nests chunks inside a RIFF header. Nothing checks the arguments, so
 * callers can also produce pages and chunks whose fields disagree with their content.
 */
#include "tests/support/audio_bytes.h"

#include "libpak/pak_format.h"

namespace paktest {

// Ogg's CRC runs most significant bit first, starts at 0 and has no final inversion, unlike the
// zlib CRC-32.
uint32_t BitwiseOggCrc(const Bytes& page) {
  uint32_t crc = 0;
  for (const unsigned char c : page) {
    crc ^= uint32_t{c} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

Bytes RawOggPage(unsigned char version, unsigned char flags, uint64_t granule, uint32_t serial, uint32_t sequence,
                 const Bytes& lacing, const Bytes& body) {
  Bytes p = {'O', 'g', 'g', 'S', version, flags};
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<unsigned char>(granule >> (8 * i)));
  for (const uint32_t v : {serial, sequence, 0u})
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(v >> (8 * i)));
  p.push_back(static_cast<unsigned char>(lacing.size()));
  p.insert(p.end(), lacing.begin(), lacing.end());
  p.insert(p.end(), body.begin(), body.end());
  // The checksum covers the whole page with its own field, bytes 22 to 25, still zero, so it can
  // only be patched in afterwards.
  const uint32_t crc = BitwiseOggCrc(p);
  for (int i = 0; i < 4; ++i) p[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
  return p;
}

Bytes OggPage(uint64_t granule, uint32_t serial, uint32_t sequence, const Bytes& body, unsigned char flags) {
  std::size_t left = body.size();
  Bytes lacing;
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  // A value below 255 ends the packet, so a 255-byte body gives 255, 0 and an empty one gives 0.
  lacing.push_back(static_cast<unsigned char>(left));
  return RawOggPage(0, flags, granule, serial, sequence, lacing, body);
}

Bytes VorbisId(unsigned char channels, uint32_t rate) {
  Bytes b = {0x01, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, channels};
  b.resize(30);
  libpak::WriteU32LE(&b[12], rate);
  // Block sizes as two exponents: 8 for 256 samples, 11 for 2048. The next byte is the framing
  // bit.
  b[28] = 0xB8;
  b[29] = 0x01;
  return b;
}

Bytes OggStream(unsigned char channels, uint32_t rate, uint64_t granule, uint32_t serial) {
  return Cat({OggPage(0, serial, 0, VorbisId(channels, rate), 0x02), OggPage(granule, serial, 1, Bytes(10, 1), 0x04)});
}

Bytes Chunk(const char* id, const Bytes& body, uint32_t declared) {
  Bytes c(id, id + 4);
  c.resize(8);
  // 0xFFFFFFFF selects the real size; another value is written as given, whatever the body holds.
  libpak::WriteU32LE(&c[4], declared == 0xFFFFFFFF ? static_cast<uint32_t>(body.size()) : declared);
  c.insert(c.end(), body.begin(), body.end());
  // The pad byte keeps chunks at even lengths and is not counted in the size.
  if (body.size() & 1) c.push_back(0);
  return c;
}

Bytes Fmt(uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes f(16);
  f[0] = 1;  // PCM
  f[2] = static_cast<unsigned char>(channels);
  libpak::WriteU32LE(&f[4], rate);
  // Bytes per sample frame: 2 channels of 16 bits give 4.
  const uint32_t align = channels * bits / 8;
  libpak::WriteU32LE(&f[8], rate * align);
  f[12] = static_cast<unsigned char>(align);
  f[14] = static_cast<unsigned char>(bits);
  return f;
}

Bytes Riff(const Bytes& chunks) {
  Bytes r = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // The RIFF size counts "WAVE" but not the eight bytes before it.
  libpak::WriteU32LE(&r[4], static_cast<uint32_t>(chunks.size() + 4));
  r.insert(r.end(), chunks.begin(), chunks.end());
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace paktest
