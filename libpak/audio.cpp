#include "libpak/audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "libpak/pak_format.h"

namespace pakx {

namespace {

// Ogg page header: "OggS", version, flags, granule (8), serial (4),
// sequence (4), CRC (4), segment count, then one lacing byte per segment.
constexpr std::size_t kOggGranule = 6;
constexpr std::size_t kOggSerial = 14;
constexpr std::size_t kOggCrc = 22;
constexpr std::size_t kOggSegments = 26;
constexpr std::size_t kOggHeader = 27;

// Vorbis identification packet: 0x01 "vorbis", version (4), channels (1),
// sample rate (4), three bitrates (12), block sizes (1), framing (1).
constexpr std::size_t kVorbisIdSize = 30;

uint64_t ReadU64LE(const unsigned char* p) {
  return uint64_t{pak::ReadU32LE(p)} | uint64_t{pak::ReadU32LE(p + 4)} << 32;
}
uint16_t ReadU16LE(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool Is(std::span<const unsigned char> bytes, std::size_t at, const char* tag) {
  const std::size_t n = std::strlen(tag);
  return at + n <= bytes.size() && std::memcmp(bytes.data() + at, tag, n) == 0;
}

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, zero start value.
// Eight tables, so that eight bytes take one step (table k: a byte followed
// by k zero bytes): a tagged copy checks and makes header pages of up to
// 64 KiB for every track, twice.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
const CrcTables& CrcTable() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[0][i] = r;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
  }();
  return tables;
}

// Length of a complete, CRC-correct page at `at`, or 0.
std::size_t OggPageAt(std::span<const unsigned char> b, std::size_t at) {
  if (!Is(b, at, "OggS") || at + kOggHeader > b.size() || b[at + 4] != 0) return 0;
  const std::size_t segments = b[at + kOggSegments];
  if (at + kOggHeader + segments > b.size()) return 0;
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += b[at + kOggHeader + i];
  const std::size_t length = kOggHeader + segments + body;
  if (at + length > b.size()) return 0;
  return OggPageCrc(b.subspan(at, length)) == pak::ReadU32LE(b.data() + at + kOggCrc) ? length : 0;
}

}  // namespace

uint32_t OggCrc(std::span<const unsigned char> bytes, uint32_t crc) {
  const CrcTables& t = CrcTable();
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    crc ^= uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n != 0; ++p, --n) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
  return crc;
}

uint32_t OggPageCrc(std::span<const unsigned char> page) {
  static constexpr unsigned char kZero[4] = {};
  const std::size_t head = std::min(page.size(), kOggCrc);
  const std::size_t zeros = std::min(page.size(), kOggCrc + 4) - head;
  const uint32_t crc = OggCrc(std::span(kZero, zeros), OggCrc(page.first(head)));
  return OggCrc(page.subspan(head + zeros), crc);
}

ContentType DetectType(std::span<const unsigned char> head) {
  if (Is(head, 0, "OggS")) return ContentType::Ogg;
  if (Is(head, 0, "RIFF") && Is(head, 8, "WAVE")) return ContentType::Wav;
  return ContentType::Data;
}

std::string_view TypeName(ContentType t) {
  switch (t) {
    case ContentType::Ogg: return "ogg";
    case ContentType::Wav: return "wav";
    case ContentType::Data: break;
  }
  return "data";
}

std::string_view TypeExtension(ContentType t) {
  switch (t) {
    case ContentType::Ogg: return ".ogg";
    case ContentType::Wav: return ".wav";
    case ContentType::Data: break;
  }
  return "";
}

std::optional<AudioFormat> OggVorbisHeader(std::span<const unsigned char> head, uint32_t* serial) {
  if (!Is(head, 0, "OggS") || head.size() < kOggHeader) return std::nullopt;
  const std::size_t segments = head[kOggSegments];
  const std::size_t packet = kOggHeader + segments;
  // The identification packet is alone on the first page. The lacing byte
  // is tested only once the page is known to hold the whole packet.
  if (segments == 0 || packet + kVorbisIdSize > head.size() || head[kOggHeader] < kVorbisIdSize)
    return std::nullopt;
  const unsigned char* p = head.data() + packet;
  if (p[0] != 0x01 || std::memcmp(p + 1, "vorbis", 6) != 0 || pak::ReadU32LE(p + 7) != 0) return std::nullopt;
  AudioFormat f;
  f.channels = p[11];
  f.sampleRate = pak::ReadU32LE(p + 12);
  if (f.channels == 0 || f.sampleRate == 0) return std::nullopt;
  if (serial) *serial = pak::ReadU32LE(head.data() + kOggSerial);
  return f;
}

std::optional<uint64_t> OggLastGranule(std::span<const unsigned char> tail, uint32_t serial) {
  if (tail.size() < kOggHeader) return std::nullopt;
  for (std::size_t at = tail.size() - kOggHeader + 1; at-- > 0;) {
    if (tail[at] != 'O' || OggPageAt(tail, at) == 0) continue;
    if (pak::ReadU32LE(tail.data() + at + kOggSerial) != serial) continue;
    const uint64_t granule = ReadU64LE(tail.data() + at + kOggGranule);
    // -1: no packet ends on this page.
    if (granule != ~uint64_t{0}) return granule;
  }
  return std::nullopt;
}

std::optional<AudioFormat> WavFormat(std::span<const unsigned char> head, uint64_t entrySize) {
  if (DetectType(head) != ContentType::Wav) return std::nullopt;
  std::optional<AudioFormat> format;
  uint32_t byteRate = 0;
  // Chunks: id (4), size (4), data padded to an even length.
  uint64_t at = 12;
  while (at + 8 <= head.size()) {
    const unsigned char* chunk = head.data() + at;
    const uint64_t size = pak::ReadU32LE(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || at + 8 + 16 > head.size()) return std::nullopt;
      AudioFormat f;
      f.channels = ReadU16LE(chunk + 10);
      f.sampleRate = pak::ReadU32LE(chunk + 12);
      byteRate = pak::ReadU32LE(chunk + 16);
      if (byteRate == 0) byteRate = uint32_t{ReadU16LE(chunk + 20)} * f.sampleRate;
      format = f;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::nullopt;
      // A size past the end of the entry (or 0xFFFFFFFF while streaming) counts what is there.
      const uint64_t there = entrySize > at + 8 ? entrySize - at - 8 : 0;
      const uint64_t data = size < there ? size : there;
      if (byteRate != 0) format->durationSeconds = TrackDuration(static_cast<double>(data) / byteRate);
      return format;
    }
    at += 8 + size + (size & 1);
  }
  return format;
}

std::optional<double> TrackDuration(double seconds) {
  if (!(seconds < kLongestTrack)) return std::nullopt;
  return seconds;
}

uint64_t LengthMilliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (!(seconds < 0x1p52)) return UINT64_MAX;  // no track lasts that long
  // seconds = mantissa * 2^exponent exactly, so seconds * 1000 is
  // mantissa * 1000 (below 2^63) shifted right: the bits shifted out decide
  // the rounding with no error of their own.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;  // below 0, as seconds < 2^52
  const uint64_t scaled = mantissa * 1000;
  const int shift = -exponent;
  if (shift >= 64) return 0;  // below half a millisecond
  const uint64_t whole = scaled >> shift;
  const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
  return whole + (rest >= uint64_t{1} << (shift - 1) ? 1 : 0);
}

uint64_t LengthWholeSeconds(double seconds) {
  const uint64_t ms = LengthMilliseconds(seconds);
  return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
}

std::string LengthSecondsText(double seconds) {
  const uint64_t ms = LengthMilliseconds(seconds);
  std::string fraction = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

std::string LengthClockText(double seconds) {
  const uint64_t s = LengthWholeSeconds(seconds);
  const auto two = [](uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
  return std::to_string(s / 60) + ":" + two(s % 60);
}

}  // namespace pakx
