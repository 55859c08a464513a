// Whether a file may replace an entry's data, checked before anything is
// written. Pure: the caller feeds the file's bytes in order, in pieces of
// any size, and memory stays bounded (at most one Ogg page is kept), so
// pakx and the page read a large file in slices.
//
// What it checks:
//   - the same type as the entry: Ogg for Ogg, WAV for WAV, data for data
//     (data is not checked further);
//   - an Ogg file is one logical Vorbis stream: every page's capture
//     pattern, version and CRC; one serial, pages in sequence, begin- and
//     end-of-stream pages, nothing after the end; the identification header
//     alone on the first page, then the comment and setup headers. Opus,
//     FLAC, Speex and other codecs in Ogg, chained or multiplexed streams
//     and a cut file are refused by name;
//   - a WAV file is RIFF/WAVE with a plain PCM "fmt " chunk (format 1)
//     before its "data" chunk, which lies inside the file;
//   - channels and sample rate equal the entry's (when its own header could
//     be read).
// Refusals say that the file is not what it claims and can never be
// accepted; mismatches (channels, sample rate) are accepted when the user
// insists (`force`). Every message names the file and both values:
//   'theme.ogg': 48000 Hz, the entry it replaces is 44100 Hz
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpak/audio.h"
#include "libpak/ogg.h"

namespace libpak {

// The entry being replaced, as ReadAudioFormat and DetectType see it.
struct PreflightTarget {
  ContentType type = ContentType::Data;
  std::optional<AudioFormat> format;
};

struct PreflightResult {
  ContentType type = ContentType::Data;  // of the file
  std::optional<AudioFormat> format;     // of the file, when it is audio of a known format
  std::vector<std::string> refusals;     // not what it claims: never accepted
  std::vector<std::string> mismatches;   // audio unlike the entry's: accepted with force
  bool Accepted(bool force) const { return refusals.empty() && (force || mismatches.empty()); }
};

class Preflight {
 public:
  // `name`: the file as the user knows it (quoted in messages); `fileSize`:
  // all the bytes that will be fed.
  Preflight(std::string name, PreflightTarget target, uint64_t fileSize);
  void Feed(std::span<const unsigned char> bytes);
  // False once the verdict is known (a refusal, or a WAV whose data chunk
  // has been found): the rest of the file need not be read.
  bool WantsMore() const { return !stopped_; }
  // The verdict; feeding ends here.
  PreflightResult Finish();

 private:
  void Refuse(std::string why);
  void Start();
  void FeedOgg(std::span<const unsigned char> bytes);
  void OggPage();
  void OggPacket();
  void FeedWav(std::span<const unsigned char> bytes);
  void WavChunk();

  std::string name_;
  PreflightTarget target_;
  uint64_t fileSize_;
  uint64_t fed_ = 0;
  bool stopped_ = false;
  bool started_ = false;
  PreflightResult result_;
  std::vector<unsigned char> head_;  // the first bytes, until the type is known
  std::vector<unsigned char> buf_;   // WAV: a chunk header or fmt body
  uint64_t bufAt_ = 0;               // file position of buf_[0]

  // Ogg
  OggPageGatherer page_;  // the page being read
  uint64_t pages_ = 0;
  uint32_t serial_ = 0;
  uint32_t sequence_ = 0;
  bool ended_ = false;          // the end-of-stream page was read
  uint64_t packets_ = 0;        // complete packets
  bool packetOpen_ = false;     // a packet continues on the next page
  std::vector<unsigned char> packetHead_;  // its first bytes
  uint64_t lastGranule_ = ~uint64_t{0};

  // WAV
  enum class WavPart : uint8_t { Riff, ChunkHeader, Fmt, Skip } wavPart_ = WavPart::Riff;
  uint64_t riffEnd_ = 0;
  uint64_t skip_ = 0;
  uint64_t need_ = 0;
  bool haveFmt_ = false;
  uint16_t wavFormat_ = 0;
  uint16_t bitsPerSample_ = 0;
  uint16_t blockAlign_ = 0;
};

// The whole file at once.
PreflightResult PreflightBytes(const std::string& name, const PreflightTarget& target,
                               std::span<const unsigned char> bytes);

}  // namespace libpak
