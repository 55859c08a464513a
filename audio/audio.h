// Decoding, resampling, Vorbis encoding and loudness, over the audio
// field's own libraries (libogg, libvorbis, libFLAC, opus/opusfile,
// mpg123, libsoxr, libebur128). This header names none of them: only
// audio/*.cpp include their headers, so libpak and the programs stay free
// of them.
//
// Samples are float, interleaved, nominally in [-1, 1]. Every class
// streams: memory stays bounded by the block a caller hands in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// A file that a library cannot read, or a library that fails.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Codec { Wav, Flac, OggFlac, Vorbis, Opus, Mp3 };
std::string_view CodecName(Codec c);  // "WAV", "FLAC", "Ogg FLAC", "Vorbis", "Opus", "MP3"

// The codec the first bytes announce (at most kSniffSize of them; an ID3v2
// tag in front is skipped when the head holds it); none for anything else.
inline constexpr std::size_t kSniffSize = 4096;
std::optional<Codec> Sniff(std::span<const unsigned char> head);

// Random-access bytes: vorbisfile and opusfile seek to find the length.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Up to `n` bytes at `offset`; fewer only at the end. Throws Error when
  // the bytes cannot be read.
  virtual std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override;

 private:
  std::span<const unsigned char> bytes_;
};

struct StreamInfo {
  Codec codec = Codec::Wav;
  uint32_t rate = 0;  // Opus always decodes at 48000 Hz
  uint32_t channels = 0;
  std::optional<uint64_t> frames;  // when the file says
  std::vector<std::string> comments;  // Vorbis-comment style "KEY=value" (Vorbis, Opus, FLAC)
  uint32_t nominalBitrate = 0;        // Vorbis: the identification header's, bits/s (0: none)
  uint32_t bits = 0;                  // WAV and FLAC: bits per sample
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  const StreamInfo& Info() const { return info_; }
  // Up to `frames` frames into `out` (frames × channels floats); 0 at the
  // end. Throws Error on a damaged stream.
  virtual std::size_t Read(float* out, std::size_t frames) = 0;

 protected:
  StreamInfo info_;
};

// The decoder for whatever `source` holds; throws Error naming what is wrong.
// `source` must outlive the decoder.
std::unique_ptr<Decoder> OpenDecoder(Source& source);

// The whole stream at once, for short files and tests.
struct Pcm {
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};
Pcm DecodeAll(Decoder& decoder);

// libsoxr at its very-high quality.
class Resampler {
 public:
  Resampler(double fromRate, double toRate, uint32_t channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  // Appends to `out` what the input so far yields.
  void Process(std::span<const float> in, std::vector<float>& out);
  // Appends the rest; no Process after it.
  void Flush(std::vector<float>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ogg Vorbis by libvorbisenc's VBR mode; the same samples, quality and
// serial number give the same bytes.
class VorbisEncoder {
 public:
  // quality as oggenc's -q (-1 to 10); comments "KEY=value".
  VorbisEncoder(uint32_t rate, uint32_t channels, float quality, uint32_t serial,
                const std::vector<std::string>& comments = {});
  ~VorbisEncoder();
  VorbisEncoder(const VorbisEncoder&) = delete;
  VorbisEncoder& operator=(const VorbisEncoder&) = delete;
  void Write(const float* interleaved, std::size_t frames);
  // Ends the stream; no Write after it.
  void Finish();
  // The bytes made since the last call.
  std::vector<unsigned char> TakeBytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// EBU R128 integrated loudness and true peak, by libebur128.
class LoudnessMeter {
 public:
  // truePeak: also the true peak (4 times oversampled, the dearer half of
  // the work).
  LoudnessMeter(uint32_t rate, uint32_t channels, bool truePeak = true);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;
  void Add(const float* interleaved, std::size_t frames);
  double IntegratedLufs() const;  // -HUGE_VAL for silence
  double TruePeakDbtp() const;    // over all channels; NaN when not measured

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct LibraryVersion {
  std::string name;
  std::string version;
};
// The libraries this build was built with, in a fixed order.
std::vector<LibraryVersion> LibraryVersions();

}  // namespace audio
