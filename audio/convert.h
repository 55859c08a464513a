// A whole track into an entry's own format: decode → channel mix →
// resample (libsoxr, very high) → gain → Ogg Vorbis, or TPDF-dithered PCM
// WAV. Two passes over the input, both streaming: the first measures the
// loudness (EBU R128 integrated, true peak) and length the output would
// have, the second writes it to a Sink in blocks. pakx and the page both
// call Convert; the one-line summary they show is Summary's.
//
// Deterministic: the Ogg serial number and the dither's seed come from the
// input's bytes and the target, never from a clock or the system's random.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"

namespace audio {

struct Target {
  enum class Codec { Vorbis, Wav };
  Codec codec = Codec::Vorbis;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t nominalBitrate = 0;  // Vorbis: the entry's identification header's, bits/s (0: unknown)
  uint32_t bits = 16;           // WAV: 8, 16, 24 or 32
};

// A loop in frames: `end` is the first frame after the loop, so the tags'
// LOOPLENGTH is end − start.
struct Loop {
  uint64_t start = 0, end = 0;
  bool operator==(const Loop&) const = default;
};

// The tag pairs a loop is written in; a file's own comments tell which.
enum class LoopForm { StartLength, StartEnd, UnderscoreStartEnd };
std::string_view LoopFormName(LoopForm f);  // "LOOPSTART/LOOPLENGTH", "LOOPSTART/LOOPEND", "LOOP_START/LOOP_END"

// The loop in Vorbis-comment style tags ("KEY=value", keys in any case):
// LOOPSTART+LOOPLENGTH, LOOP_START+LOOP_END, LOOPSTART+LOOPEND. None when
// no pair is whole or a value is not a number of frames.
struct TaggedLoop {
  Loop loop;
  LoopForm form = LoopForm::StartLength;
};
std::optional<TaggedLoop> LoopFromComments(const std::vector<std::string>& comments);
// The comments that write `loop` in `form`.
std::vector<std::string> LoopComments(const Loop& loop, LoopForm form);
// A frame position at another rate, rounded to the nearest frame (halves up).
uint64_t RescaleFrame(uint64_t frame, uint32_t fromRate, uint32_t toRate);
// A frame count as m:ss.fff at `rate`.
std::string FrameTime(uint64_t frame, uint32_t rate);
// "m:ss.fff", "ss.fff" or a plain number of frames at `rate`; none when it is neither.
std::optional<uint64_t> ParseFramePosition(std::string_view text, uint32_t rate);

// What a file that none of the decoders reads is, for the refusal
// ("an MP4/AAC file"), from its first bytes; "" when it cannot be told.
std::string DescribeUnreadable(std::span<const unsigned char> head);
// The refusal of a file that is not audio pakx reads: "'NAME': an MP4/AAC
// file; pakx reads WAV, FLAC, Ogg Vorbis, Opus and MP3".
std::string UnreadableMessage(const std::string& name, std::span<const unsigned char> head);

// What an input is: its stream, its comments and its own loop (WAV: the
// first loop of a `smpl` chunk), at its rate.
struct InputInfo {
  StreamInfo stream;
  std::vector<std::string> comments;
  std::optional<TaggedLoop> loop;
  std::string loopFrom;  // "LOOPSTART/LOOPLENGTH", "smpl chunk", …
};
InputInfo Probe(Source& source);

struct Loudness {
  double integratedLufs = 0;  // -inf for silence
  double truePeakDbtp = 0;
};
// One pass over a whole stream as it is (an entry, say).
// truePeak false: the integrated loudness alone (truePeakDbtp NaN), faster.
Loudness MeasureLoudness(Source& source, const std::atomic<bool>* cancel = nullptr, bool truePeak = true);

struct ConvertOptions {
  std::optional<float> quality;  // Vorbis -1 … 10; none: the one closest to the entry's nominal bitrate
  enum class LoopChoice { Own, Set, Keep, None };
  LoopChoice loop = LoopChoice::Own;  // Own: the input's loop, rescaled
  std::optional<Loop> setLoop;        // Set: at the output rate
  std::optional<Loop> entryLoop;      // the replaced entry's (at the output rate): Keep copies it
  LoopForm loopForm = LoopForm::StartLength;  // the archive's own
  enum class LoudnessChoice { None, Match, Target };
  LoudnessChoice loudness = LoudnessChoice::None;
  double targetLufs = -16;          // Target
  std::optional<double> entryLufs;  // the entry's, for Match and the summary
  double peakCeilingDbtp = -1;      // the gain never lifts the true peak above this
  uint32_t maxSeconds = 3 * 3600;   // longer output is refused
  // The first pass keeps its output for the second when it fits in this
  // much (the length known from the header): one decode instead of two.
  std::size_t keepBytes = std::size_t(32) << 20;
};

// The chosen quality for a nominal bitrate: the integer quality whose
// nominal bitrate at this rate and channel count is closest (the higher
// one on a tie); 3 when the bitrate is unknown.
float QualityForBitrate(uint32_t rate, uint32_t channels, uint32_t bitsPerSecond);
// libvorbisenc's nominal bitrate for a quality, bits/s.
uint32_t NominalBitrate(uint32_t rate, uint32_t channels, float quality);

struct ConvertReport {
  StreamInfo input;
  uint64_t inputFrames = 0;  // as decoded
  Target target;
  uint64_t outputFrames = 0;
  std::string mix;  // "" or how the channels were mixed ("stereo averaged to mono")
  float quality = 0;
  bool qualityChosen = false;  // from the entry's bitrate, not --quality
  std::optional<Loop> loop;    // written, at the output rate
  std::string loopHow;         // "kept", "set", "the entry's", "none", "" (no loop anywhere)
  Loudness measured;           // of the output before the gain (the true peak only with a loudness choice)
  std::optional<double> entryLufs;
  double gainDb = 0;
  bool gainLowered = false;  // for the true peak
  std::vector<std::string> warnings;
};
// One line: "MP3 44100 Hz stereo 3:12 → Vorbis 22050 Hz mono, quality 3
// (≈ the entry's 80 kb/s), loop 0:12.000–2:58.500 kept, 6.2 LU louder than
// the entry". The caller puts the file's name in front.
std::string Summary(const ConvertReport& report);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const unsigned char* bytes, std::size_t n) = 0;  // throws to stop
};

// Thrown when the cancel flag is seen; nothing more is written.
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled") {}
};

struct ConvertProgress {
  std::function<void(double fraction)> onProgress;  // 0 … 1 over both passes
  const std::atomic<bool>* cancel = nullptr;
};

// Throws Error (naming what is wrong: a damaged stream, a channel layout
// without a standard mix, a loop past the end with both numbers, …) before
// the sink sees a byte whenever the first pass can tell.
ConvertReport Convert(Source& source, const Target& target, const ConvertOptions& options, Sink& sink,
                      const ConvertProgress& progress = {});

// A RIFF/WAVE file's head up to its data chunk's header, for `dataSize`
// bytes of samples and `after` bytes after them (a pad byte, chunks): PCM,
// or with `extensible` WAVE_FORMAT_EXTENSIBLE where PCM's header is not
// enough (more than two channels or more than 16 bits). Sizes past 4 GiB
// are clamped.
std::vector<unsigned char> WavHead(uint32_t rate, uint32_t channels, unsigned bits, uint64_t dataSize, uint64_t after,
                                   bool extensible);

}  // namespace audio
