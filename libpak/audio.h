// Content type and audio format of an entry, from its own bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace libpak {

enum class ContentType { Data, Ogg, Wav };

// "OggS" at byte 0: ogg; "RIFF" with "WAVE" at byte 8: wav; else data.
// Needs at most kTypeProbeSize bytes.
inline constexpr std::size_t kTypeProbeSize = 12;
ContentType DetectType(std::span<const unsigned char> head);
std::string_view TypeName(ContentType t);  // "ogg", "wav", "data"
std::string_view TypeExtension(ContentType t);  // ".ogg", ".wav", ""

struct AudioFormat {
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  std::optional<double> durationSeconds;  // unknown when the end is not found
};

// Bytes to read from the start and the end of an entry for AudioFormat
// (the inspector, inspector.h, reads them).
inline constexpr std::size_t kAudioHeadSize = 4096;
inline constexpr std::size_t kAudioTailSize = 8192;

// A Vorbis identification packet: 0x01 "vorbis", version (4), channels (1),
// sample rate (4), three bitrates (12), block sizes (1), framing (1).
// The size, and where the framing bit is (VorbisIdentification reads the rest).
inline constexpr std::size_t kVorbisIdSize = 30, kVorbisFramingAt = 29;
// Its channels and rate; none when it is not one, or is of another version,
// or has no channels or no rate.
std::optional<AudioFormat> VorbisIdentification(std::span<const unsigned char> packet);

// Ogg Vorbis: identification header of the first page (channels, rate).
std::optional<AudioFormat> OggVorbisHeader(std::span<const unsigned char> head, uint32_t* serial);
// Granule position of the last complete page of stream `serial` in `tail`
// (the last bytes of the entry); none when no such page is there. The
// duration is TrackDuration(granule / sample rate).
std::optional<uint64_t> OggLastGranule(std::span<const unsigned char> tail, uint32_t serial);
// WAV: fmt and data chunks found in `head`; the duration comes from the data
// chunk's size, capped at what `entrySize` can hold (a TrackDuration).
std::optional<AudioFormat> WavFormat(std::span<const unsigned char> head, uint64_t entrySize);

// No track lasts this long (11.6 days): a longer duration comes from a
// broken granule position or header and is unknown.
inline constexpr double kLongestTrack = 1e6;
// `seconds`, or unknown when it is kLongestTrack or more (or not a number).
std::optional<double> TrackDuration(double seconds);

// A track's length as every program shows it, one rule for all: to the
// millisecond, halves up (the seconds of `list --csv` and of the page's
// tooltip), and from those milliseconds to whole seconds, halves up again
// (m:ss in `list --long` and on the page, #EXTINF in the playlist), so the
// figures agree: 0.4999 s is 0.500 and 0:01 everywhere. Exact for any
// double; `seconds` below 0 (or not a number) counts as 0.
uint64_t LengthMilliseconds(double seconds);
uint64_t LengthWholeSeconds(double seconds);
std::string LengthSecondsText(double seconds);  // "0.500", "1.200"
std::string LengthClockText(double seconds);    // "0:01", "3:07", "1:05:09"

}  // namespace libpak
