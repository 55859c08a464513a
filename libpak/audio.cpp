/*
 * Recognises Ogg and WAV data by its first bytes, reads channels, sample rate and length, and
 * turns lengths into text. WavFormat finds a duration in one call, while Ogg takes steps:
 * OggVorbisHeader gives the rate and stream serial, OggLastGranule finds that stream's end in the
 * tail, and the caller divides the two and passes the result through TrackDuration. Headers that
 * cannot be read give an empty optional. The length functions all start from LengthMilliseconds,
 * so their figures agree.
 */
#include "libpak/audio.h"

#include <algorithm>
#include <cmath>

#include "libpak/bytes.h"
#include "libpak/ogg.h"
#include "libpak/riff.h"

namespace libpak {

namespace {
// In a Vorbis identification packet (audio.h).
constexpr std::size_t kVorbisVersionAt = 7, kVorbisChannelsAt = 11, kVorbisRateAt = 12;
}  // namespace

ContentType DetectType(std::span<const unsigned char> head) {
  if (libpak::HasTag(head, 0, "OggS")) return ContentType::Ogg;
  if (IsRiffWave(head)) return ContentType::Wav;
  return ContentType::Data;
}

std::string_view TypeName(ContentType t) {
  // Without a default label, compilers can warn when a new enumerator has no case here.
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
  if (!libpak::HasTag(head, 0, "OggS") || head.size() < kOggHeaderSize) return std::nullopt;
  const std::size_t segments = head[kOggSegmentsAt];
  // The segment table has one byte per segment, so with one segment the packet starts one byte
  // past the fixed header.
  const std::size_t packet = kOggHeaderSize + segments;
  // The identification packet is alone on the first page. The lacing byte
  // is tested only once the page is known to hold the whole packet.
  if (segments == 0 || packet + kVorbisIdSize > head.size() || head[kOggHeaderSize] < kVorbisIdSize)
    return std::nullopt;
  const std::optional<AudioFormat> f = VorbisIdentification(head.subspan(packet));
  // `serial` may be null, and is left untouched when the header is refused.
  if (f && serial) *serial = libpak::ReadU32LE(head.data() + kOggSerialAt);
  return f;
}

std::optional<AudioFormat> VorbisIdentification(std::span<const unsigned char> packet) {
  // The size test comes first because the reads below rely on it. In the literal, 'v' is no hex
  // digit, so the escape ends at 01.
  if (packet.size() < kVorbisIdSize || !libpak::HasTag(packet, 0, "\x01vorbis") ||
      libpak::ReadU32LE(packet.data() + kVorbisVersionAt) != 0)
    return std::nullopt;
  AudioFormat f;
  f.channels = packet[kVorbisChannelsAt];
  f.sampleRate = libpak::ReadU32LE(packet.data() + kVorbisRateAt);
  // Refusing a zero rate lets callers divide a granule by it.
  if (f.channels == 0 || f.sampleRate == 0) return std::nullopt;
  return f;
}

std::optional<uint64_t> OggLastGranule(std::span<const unsigned char> tail, uint32_t serial) {
  if (tail.size() < kOggHeaderSize) return std::nullopt;
  // Runs backwards so the first match is the last page. Starting one too high lets the test
  // decrement first and still reach 0: a tail of exactly one header is tried once, at 0.
  for (std::size_t at = tail.size() - kOggHeaderSize + 1; at-- > 0;) {
    OggPage page;
    if (tail[at] != 'O' || ReadOggPage(tail, at, &page) != OggRead::Ok || page.serial != serial) continue;
    // A page on which no packet ends carries no position, so the search goes on to an earlier one.
    if (page.granule != kOggNoGranule) return page.granule;
  }
  return std::nullopt;
}

std::optional<AudioFormat> WavFormat(std::span<const unsigned char> head, uint64_t entrySize) {
  if (DetectType(head) != ContentType::Wav) return std::nullopt;
  std::optional<AudioFormat> format;
  uint32_t byteRate = 0;
  for (std::optional<RiffChunk> c = RiffChunkAt(head, kRiffHeaderSize); c; c = RiffChunkAt(head, c->End())) {
    const uint64_t at = c->at;
    const unsigned char* chunk = head.data() + at;
    const uint64_t size = c->size;
    if (c->id == "fmt ") {
      // 8 bytes of chunk header and 16 of format must be in `head`; the offsets below count from
      // the chunk's id, so channels at 10 are byte 2 of the format.
      if (size < 16 || at + 8 + 16 > head.size()) return std::nullopt;
      AudioFormat f;
      f.channels = libpak::ReadU16LE(chunk + 10);
      f.sampleRate = libpak::ReadU32LE(chunk + 12);
      byteRate = libpak::ReadU32LE(chunk + 16);
      // Block size times rate replaces a missing byte rate: 4 bytes at 44100 Hz give 176400.
      if (byteRate == 0) byteRate = uint32_t{libpak::ReadU16LE(chunk + 20)} * f.sampleRate;
      format = f;
    } else if (c->id == "data") {
      if (!format) return std::nullopt;
      // A size past the end of the entry (or 0xFFFFFFFF while streaming) counts what is there.
      const uint64_t there = entrySize > at + 8 ? entrySize - at - 8 : 0;
      const uint64_t data = size < there ? size : there;
      // 1764000 bytes at 176400 a second last 10 s. With no byte rate the duration stays unknown.
      if (byteRate != 0) format->durationSeconds = TrackDuration(static_cast<double>(data) / byteRate);
      return format;
    }
  }
  // No data chunk was found in `head`: the format, if any, goes back without a duration.
  return format;
}

std::optional<double> TrackDuration(double seconds) {
  // Negated so that NaN, which fails every comparison, is refused too. Negative values pass
  // through.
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
  // The fraction is in [0.5, 1) and a double has 53 significant bits, so this is a whole number
  // and the cast loses nothing.
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;  // below 0, as seconds < 2^52
  const uint64_t scaled = mantissa * 1000;
  const int shift = -exponent;
  // Also needed because shifting a 64-bit value by 64 or more is undefined.
  if (shift >= 64) return 0;  // below half a millisecond
  const uint64_t whole = scaled >> shift;
  const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
  // 0.4999 s gives a whole of 499 and a rest of nine tenths, so 500; 0.0625 s is exactly 62.5 ms
  // and gives 63. The shift is at least 1 here, so `shift - 1` is valid.
  return whole + (rest >= uint64_t{1} << (shift - 1) ? 1 : 0);
}

uint64_t LengthWholeSeconds(double seconds) {
  const uint64_t ms = LengthMilliseconds(seconds);
  // Adding 500 before dividing would wrap for the UINT64_MAX of an overlong length.
  return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
}

std::string LengthSecondsText(double seconds) {
  const uint64_t ms = LengthMilliseconds(seconds);
  std::string fraction = std::to_string(ms % 1000);
  // The zeros keep the place value: 1050 ms leaves "50", written as "1.050".
  return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

std::string LengthClockText(double seconds) {
  const uint64_t s = LengthWholeSeconds(seconds);
  const auto two = [](uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // The form is chosen after rounding, so 3599.5 s shows as 1:00:00. 3909 s gives 1, 65 % 60 = 5
  // and 9: "1:05:09".
  if (s >= 3600) return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
  return std::to_string(s / 60) + ":" + two(s % 60);
}

}  // namespace libpak
