// The conversion of a whole track into an entry's format (convert.h).
#include "audio/convert.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/dither.h"
#include "libpak/bytes.h"

namespace audio {

namespace {

// Frames asked of a decoder at a time, and the slice in which Convert replays the samples it kept.
// For stereo that is 8192 floats.
constexpr std::size_t kBlockFrames = 4096;

// Changes ASCII letters alone and ignores the locale, so tag keys compare alike everywhere.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Digits only: a sign, a space or an empty text gives none. The limit of 15 digits keeps the value
// below 10^15, so the multiplication cannot overflow.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::string ChannelsName(uint32_t channels) {
  switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5.1";
    case 8: return "7.1";
  }
  return std::to_string(channels) + " channels";
}

std::string Fixed(double v, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  std::string s = buffer;
  // Rounding can leave a minus on nothing: -0.04 with one digit prints as "-0.0" and becomes
  // "0.0".
  if (s == "-0.0" || s == "-0") s.erase(0, 1);
  return s;
}

// Whole qualities lose their decimals: 5 gives "5", 4.5 gives "4.5".
std::string QualityText(float q) {
  return q == std::floor(q) ? std::to_string(int(q)) : Fixed(q, 1);
}

// Reads through to a Source and keeps the furthest byte asked for: the
// progress of a pass.
class CountingSource final : public Source {
 public:
  explicit CountingSource(Source& inner) : inner_(inner) {}
  uint64_t Size() const override { return inner_.Size(); }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    std::size_t got = inner_.ReadAt(offset, buffer, n);
    // Decoders seek back and forth; the maximum keeps the mark from moving backwards.
    furthest_ = std::max(furthest_, offset + got);
    return got;
  }
  uint64_t furthest() const { return furthest_; }

 private:
  Source& inner_;
  uint64_t furthest_ = 0;
};

// How `from` channels become `to`; throws when there is no standard mix.
struct Mix {
  uint32_t from = 0, to = 0;
  std::string text;  // "" when nothing is mixed

  // The pair is judged at construction, so an impossible mix fails before a block is decoded.
  // Equal counts pass whatever they are, with an empty text.
  Mix(uint32_t f, uint32_t t) : from(f), to(t) {
    if (f == t) return;
    if (f == 1 && t == 2) {
      text = "mono duplicated to stereo";
    } else if (f == 2 && t == 1) {
      text = "stereo averaged to mono";
    } else if ((f == 6 || f == 8) && (t == 1 || t == 2)) {
      text = ChannelsName(f) + " mixed to " + ChannelsName(t);
    } else {
      throw Error("it has " + ChannelsName(f) + " and the entry " + ChannelsName(t) +
                  ": there is no standard mix from one to the other");
    }
  }

  // `frames` frames of `in` (from channels) into `out` (to channels).
  void Apply(const float* in, std::size_t frames, std::vector<float>& out) const {
    out.resize(frames * to);
    if (from == to) {
      std::copy_n(in, frames * to, out.begin());
      return;
    }
    // The factor for -3 dB, the square root of one half. Sums are not scaled back or clipped: a
    // 5.1 frame with 1.0 in front left and centre gives about 1.707 on the left. The samples stay
    // float, so the peak meter still sees the excess.
    constexpr float kMinus3dB = 0.70710678f;
    for (std::size_t i = 0; i < frames; ++i) {
      const float* s = in + i * from;
      float l, r;
      if (from == 1) {
        l = r = s[0];
      } else if (from == 2) {
        l = s[0], r = s[1];
      } else {
        // FL FR FC LFE then the surrounds (5.1: BL BR; 7.1: BL BR SL SR),
        // the usual matrix: centre and surrounds at -3 dB, no LFE.
        l = s[0] + kMinus3dB * s[2];
        r = s[1] + kMinus3dB * s[2];
        // Steps over the surrounds in left and right pairs: c = 4 for 5.1, c = 4 and 6 for 7.1.
        // Index 3, the LFE, is left out.
        for (uint32_t c = 4; c + 1 < from; c += 2) {
          l += kMinus3dB * s[c];
          r += kMinus3dB * s[c + 1];
        }
      }
      if (to == 1) {
        out[i] = from == 1 ? l : 0.5f * (l + r);
      } else {
        out[2 * i] = l;
        out[2 * i + 1] = r;
      }
    }
  }
};

// decode → mix → resample, in blocks of the output's frames.
class Chain {
 public:
  // `mix_` is built from the open decoder, so `decoder_` must stay declared before it: members are
  // initialised in declaration order. The source must outlive the chain.
  Chain(Source& source, const Target& target)
      : decoder_(OpenDecoder(source)), mix_(decoder_->Info().channels, target.channels) {
    const StreamInfo& info = decoder_->Info();
    // Made for the target's channel count because mixing comes first. With equal rates there is no
    // resampler and samples pass through unchanged.
    if (info.rate != target.rate) resampler_.emplace(double(info.rate), double(target.rate), target.channels);
    in_.resize(kBlockFrames * info.channels);
  }
  const StreamInfo& Info() const { return decoder_->Info(); }
  const Mix& mix() const { return mix_; }
  uint64_t inputFrames() const { return inputFrames_; }

  // The next block into `out` (replaced); false at the end.
  bool Next(std::vector<float>& out) {
    out.clear();
    // A resampler may take in a block and give nothing yet. Reading goes on until there is output,
    // since callers take an empty result for the end.
    while (out.empty()) {
      if (done_) return false;
      std::size_t n = decoder_->Read(in_.data(), kBlockFrames);
      inputFrames_ += n;
      if (n == 0) {
        // Set before the flush, so a later call returns false at once: the resampler must be
        // flushed once and not fed again.
        done_ = true;
        if (resampler_) resampler_->Flush(out);
        return !out.empty();
      }
      mix_.Apply(in_.data(), n, mixed_);
      if (resampler_)
        resampler_->Process(mixed_, out);
      else
        out.swap(mixed_);
    }
    return true;
  }

 private:
  std::unique_ptr<Decoder> decoder_;
  Mix mix_;
  std::optional<Resampler> resampler_;
  std::vector<float> in_, mixed_;
  uint64_t inputFrames_ = 0;
  bool done_ = false;
};

// FNV-1a over the input's bytes and the target: the Ogg serial number and
// the dither's seed.
uint64_t ContentHash(Source& source, const Target& target, const std::atomic<bool>* cancel) {
  // The same bytes and format give the same hash, and with it the same serial number and dither
  // noise on every run. Gain, loop and quality do not enter it.
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  std::vector<unsigned char> buffer(1 << 16);
  for (uint64_t at = 0;;) {
    if (cancel && cancel->load()) throw Cancelled();
    std::size_t got = source.ReadAt(at, buffer.data(), buffer.size());
    add(buffer.data(), got);
    at += got;
    // ReadAt gives fewer bytes only at the end, so a short read ends the loop. A file of exactly
    // 64 KiB takes a second read, which gives 0.
    if (got < buffer.size()) break;
  }
  const uint32_t fields[] = {uint32_t(target.codec), target.rate, target.channels, target.bits};
  for (uint32_t f : fields) {
    // Bytes are taken out by shifts, so the hash does not depend on the machine's byte order.
    unsigned char b[4] = {uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16), uint8_t(f >> 24)};
    add(b, 4);
  }
  return h;
}

// Walks the RIFF chunks for a "smpl" with at least one loop and takes the first loop. A short
// read, a loop count of 0 or an end before the start gives none.
std::optional<TaggedLoop> WavSmplLoop(Source& source) {
  uint64_t size = source.Size();
  unsigned char chunk[8];
  // Chunks begin after "RIFF", the size and "WAVE", 12 bytes in. Positions are 64-bit, so a large
  // chunk size cannot wrap `at` back into the file.
  for (uint64_t at = 12; at + 8 <= size;) {
    if (source.ReadAt(at, chunk, 8) != 8) break;
    uint64_t n = libpak::ReadU32LE(chunk + 4);
    // 36 bytes of fixed fields and 24 for one loop; a smaller chunk is skipped like a foreign one.
    if (std::memcmp(chunk, "smpl", 4) == 0 && n >= 36 + 24) {
      unsigned char smpl[60];
      if (source.ReadAt(at + 8, smpl, sizeof smpl) != sizeof smpl) break;
      if (libpak::ReadU32LE(smpl + 28) == 0) break;
      // The loop's record starts at 36, with its start 8 bytes in and its end 12. A start of 1000
      // and a last frame of 4999 become the range 1000 to 5000, end excluded.
      uint64_t start = libpak::ReadU32LE(smpl + 36 + 8), last = libpak::ReadU32LE(smpl + 36 + 12);
      if (last < start) break;
      return TaggedLoop{{start, last + 1}, LoopForm::StartLength};  // smpl's end is the last frame played
    }
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + n + (n & 1);
  }
  return std::nullopt;
}

// The counterpart of WavSmplLoop: 68 bytes with the chunk header, so no pad byte is needed. `rate`
// must not be 0 and the loop must not be empty; Convert checks both first.
std::vector<unsigned char> SmplChunk(const Loop& loop, uint32_t rate) {
  std::vector<unsigned char> c = {'s', 'm', 'p', 'l'};
  libpak::AppendU32LE(c, uint32_t(36 + 24));
  libpak::AppendU32LE(c, uint32_t(0));          // manufacturer
  libpak::AppendU32LE(c, uint32_t(0));          // product
  // Rounded to the nearest: 44100 Hz gives 22676 ns.
  libpak::AppendU32LE(c, uint32_t((1000000000ull + rate / 2) / rate)); // sample period, ns
  libpak::AppendU32LE(c, uint32_t(60));         // MIDI unity note
  libpak::AppendU32LE(c, uint32_t(0));          // pitch fraction
  libpak::AppendU32LE(c, uint32_t(0));          // SMPTE format
  libpak::AppendU32LE(c, uint32_t(0));          // SMPTE offset
  libpak::AppendU32LE(c, uint32_t(1));          // loops
  libpak::AppendU32LE(c, uint32_t(0));          // sampler data
  libpak::AppendU32LE(c, uint32_t(0));          // cue point
  libpak::AppendU32LE(c, uint32_t(0));          // forward loop
  libpak::AppendU32LE(c, uint32_t(loop.start));
  libpak::AppendU32LE(c, uint32_t(loop.end - 1)); // the last frame played
  libpak::AppendU32LE(c, uint32_t(0)); // fraction
  libpak::AppendU32LE(c, uint32_t(0)); // play count: forever
  return c;
}

}  // namespace

std::string_view LoopFormName(LoopForm f) {
  switch (f) {
    case LoopForm::StartLength: return "LOOPSTART/LOOPLENGTH";
    case LoopForm::StartEnd: return "LOOPSTART/LOOPEND";
    case LoopForm::UnderscoreStartEnd: return "LOOP_START/LOOP_END";
  }
  return "?";
}

// Ends are exclusive: LOOPSTART=1000 with LOOPLENGTH=500 gives 1000 to 1500. Keys match in any
// case, values that are not plain digits are ignored, and of duplicates the last readable one
// counts.
std::optional<TaggedLoop> LoopFromComments(const std::vector<std::string>& comments) {
  std::optional<uint64_t> loopStart, loopLength, loopEnd, start_, end_;
  for (const std::string& c : comments) {
    std::size_t eq = c.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Upper(std::string_view(c).substr(0, eq));
    std::optional<uint64_t> value = Number(std::string_view(c).substr(eq + 1));
    if (!value) continue;
    if (key == "LOOPSTART") loopStart = value;
    if (key == "LOOPLENGTH") loopLength = value;
    if (key == "LOOPEND") loopEnd = value;
    if (key == "LOOP_START") start_ = value;
    if (key == "LOOP_END") end_ = value;
  }
  // The order decides when several pairs are present: a length first, then the underscore pair,
  // then LOOPEND. A pair that gives no loop falls through, so LOOPLENGTH=0 does not hide a usable
  // LOOPEND.
  if (loopStart && loopLength && *loopLength > 0)
    return TaggedLoop{{*loopStart, *loopStart + *loopLength}, LoopForm::StartLength};
  if (start_ && end_ && *end_ > *start_) return TaggedLoop{{*start_, *end_}, LoopForm::UnderscoreStartEnd};
  if (loopStart && loopEnd && *loopEnd > *loopStart) return TaggedLoop{{*loopStart, *loopEnd}, LoopForm::StartEnd};
  return std::nullopt;
}

// Writes what LoopFromComments reads back: 1000 to 1500 gives a LOOPLENGTH of 500 in the first
// form and an end of 1500 in the others. The loop's end must not lie before its start.
std::vector<std::string> LoopComments(const Loop& loop, LoopForm form) {
  switch (form) {
    case LoopForm::StartLength:
      return {"LOOPSTART=" + std::to_string(loop.start), "LOOPLENGTH=" + std::to_string(loop.end - loop.start)};
    case LoopForm::StartEnd:
      return {"LOOPSTART=" + std::to_string(loop.start), "LOOPEND=" + std::to_string(loop.end)};
    case LoopForm::UnderscoreStartEnd:
      return {"LOOP_START=" + std::to_string(loop.start), "LOOP_END=" + std::to_string(loop.end)};
  }
  return {};
}

uint64_t RescaleFrame(uint64_t frame, uint32_t fromRate, uint32_t toRate) {
  // A rate of 0 would divide by zero below; the frame then comes back as it is.
  if (fromRate == toRate || fromRate == 0) return frame;
  // Whole periods of the old rate apart from the rest, so nothing overflows.
  const uint64_t whole = frame / fromRate, rest = frame % fromRate;
  // Rounds to the nearest frame, halves up. Frame 100 from 44100 to 48000 Hz is 108.84 and gives
  // 109; frame 44100 is one whole period and gives exactly 48000.
  return whole * toRate + (rest * toRate * 2 + fromRate) / (2 * uint64_t(fromRate));
}

// Minutes are not carried into hours: two hours read "120:00.000". Frame 2712150 at 44100 Hz reads
// "1:01.500".
std::string FrameTime(uint64_t frame, uint32_t rate) {
  uint64_t ms = rate ? (frame * 1000 + rate / 2) / rate : 0;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu:%02llu.%03llu", (unsigned long long)(ms / 60000),
                (unsigned long long)(ms / 1000 % 60), (unsigned long long)(ms % 1000));
  return buffer;
}

std::optional<uint64_t> ParseFramePosition(std::string_view text, uint32_t rate) {
  if (std::optional<uint64_t> frames = Number(text)) return frames;
  // [[h:]m:]ss[.fff]
  uint64_t seconds = 0;
  std::string_view rest = text;
  std::size_t dot = rest.find('.');
  std::string_view whole = rest.substr(0, dot), fraction = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  // Seconds are required before the point and one to six digits after it: ".5" and "5." are
  // refused.
  if (whole.empty() || (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 6))) return std::nullopt;
  int fields = 0;
  while (!whole.empty()) {
    std::size_t colon = whole.find(':');
    std::optional<uint64_t> v = Number(whole.substr(0, colon));
    // At most three fields, and those after the first need two digits below 60: "90:00" passes,
    // "1:5" and "1:75" do not.
    if (!v || ++fields > 3 || (fields > 1 && (whole.substr(0, colon).size() != 2 || *v >= 60))) return std::nullopt;
    seconds = seconds * 60 + *v;
    if (colon == std::string_view::npos) break;
    whole = whole.substr(colon + 1);
    // A colon with nothing after it.
    if (whole.empty()) return std::nullopt;
  }
  if (fields < 2 && fraction.empty()) return std::nullopt;  // a bare number is frames (above)
  uint64_t scale = 1, part = 0;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    part = part * 10 + uint64_t(c - '0');
    scale *= 10;
  }
  // With at most six decimals the numerator stays near 10^12, so at 192000 Hz the product below is
  // about 3.8 × 10^17 and fits in 64 bits.
  if (seconds > 1000000) return std::nullopt;
  uint64_t numerator = seconds * scale + part;  // seconds × scale
  // Whole numbers throughout, rounded to the nearest frame. "1:30.5" at 44100 Hz has seconds 90,
  // scale 10 and numerator 905, which gives frame 3991050.
  return (numerator * rate * 2 + scale) / (2 * scale);
}

// Meant for a head in which no readable codec was found: the Ogg and ID3 answers take that for
// granted and do not check it. An unknown format gives an empty text, for which UnreadableMessage
// has its own words.
std::string DescribeUnreadable(std::span<const unsigned char> head) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  if (head.empty()) return "an empty file";
  if (at(4, "ftyp")) return "an MP4/AAC file";
  // The mask leaves out the version and CRC bits but keeps the layer bits, which ADTS has at 0. FF
  // F1 and FF F9 match; an MP3 frame's FF FB leaves F2 and does not.
  if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return "an AAC (ADTS) file";
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "an AIFF file";
  if (at(0, "RF64")) return "an RF64 file";
  if (at(0, "RIFF") && head.size() >= 12)
    return "a RIFF file of type '" + std::string(reinterpret_cast<const char*>(head.data()) + 8, 4) + "', not WAVE";
  if (at(0, "MThd")) return "a MIDI file";
  if (at(0, "\x1a\x45\xdf\xa3")) return "a Matroska/WebM file";
  if (at(0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11")) return "a WMA/ASF file";
  if (at(0, "wvpk")) return "a WavPack file";
  if (at(0, "MAC ")) return "a Monkey's Audio file";
  if (at(0, "#!AMR")) return "an AMR file";
  if (at(0, ".snd")) return "a Sun/NeXT AU file";
  if (at(0, "OggS")) return "an Ogg file of a codec other than Vorbis, Opus or FLAC";
  if (at(0, "ID3")) return "an ID3 tag with no MP3 audio after it";
  return "";
}

std::string UnreadableMessage(const std::string& name, std::span<const unsigned char> head) {
  std::string what = DescribeUnreadable(head);
  return "'" + name + "': " + (what.empty() ? "not audio that can be read" : what) +
         "; pakx reads WAV, FLAC, Ogg Vorbis, Opus and MP3";
}

// Loop tags win; a WAV's smpl chunk is looked at when the comments give no loop. The loop is
// counted in frames at the input's own rate, so a caller with another rate must rescale it, as
// Convert does.
InputInfo Probe(Source& source) {
  InputInfo info;
  auto decoder = OpenDecoder(source);
  info.stream = decoder->Info();
  info.comments = info.stream.comments;
  if (std::optional<TaggedLoop> loop = LoopFromComments(info.comments)) {
    info.loop = loop;
    info.loopFrom = std::string(LoopFormName(loop->form));
  } else if (info.stream.codec == Codec::Wav) {
    if ((info.loop = WavSmplLoop(source))) info.loopFrom = "smpl chunk";
  }
  return info;
}

// Measures the track as decoded, with no mix or resampling. Without `truePeak` the second value is
// NaN.
Loudness MeasureLoudness(Source& source, const std::atomic<bool>* cancel, bool truePeak) {
  auto decoder = OpenDecoder(source);
  const StreamInfo& info = decoder->Info();
  LoudnessMeter meter(info.rate, info.channels, truePeak);
  std::vector<float> block(kBlockFrames * info.channels);
  while (std::size_t n = decoder->Read(block.data(), kBlockFrames)) {
    if (cancel && cancel->load()) throw Cancelled();
    meter.Add(block.data(), n);
  }
  return {meter.IntegratedLufs(), meter.TruePeakDbtp()};
}

// Sets the encoder up without encoding, to read the bitrate libvorbis states for that quality. 0
// means that it refused the combination.
uint32_t NominalBitrate(uint32_t rate, uint32_t channels, float quality) {
  vorbis_info vi;
  vorbis_info_init(&vi);
  uint32_t bitrate = 0;
  // The library counts quality from -0.1 to 1.0, a tenth of the scale used here.
  if (vorbis_encode_setup_vbr(&vi, long(channels), long(rate), quality / 10.0f) == 0 &&
      vorbis_encode_setup_init(&vi) == 0 && vi.bitrate_nominal > 0)
    bitrate = uint32_t(vi.bitrate_nominal);
  // Runs after a failed setup too, since vorbis_info_init needs its counterpart either way.
  vorbis_info_clear(&vi);
  return bitrate;
}

// Tries the whole qualities from -1 to 10 and takes the one whose stated bitrate lies nearest. An
// unknown bitrate of 0, or a format refused at every quality, gives 3.
float QualityForBitrate(uint32_t rate, uint32_t channels, uint32_t bitsPerSecond) {
  if (bitsPerSecond == 0) return 3;
  float best = 3;
  double bestDistance = HUGE_VAL;
  for (int q = -1; q <= 10; ++q) {
    uint32_t nominal = NominalBitrate(rate, channels, float(q));
    if (nominal == 0) continue;
    double distance = std::fabs(double(nominal) - double(bitsPerSecond));
    // On a tie the later, higher quality wins.
    if (distance <= bestDistance) {
      bestDistance = distance;
      best = float(q);
    }
  }
  return best;
}

std::string Summary(const ConvertReport& r) {
  std::string s = std::string(CodecName(r.input.codec)) + " " + std::to_string(r.input.rate) + " Hz " +
                  ChannelsName(r.input.channels) + " " + FrameTime(r.inputFrames, r.input.rate).substr(0, 0);
  // The length in whole seconds, halves up, as m:ss.
  uint64_t seconds = r.input.rate ? (r.inputFrames * 2 + r.input.rate) / (2 * uint64_t(r.input.rate)) : 0;
  char length[32];
  std::snprintf(length, sizeof length, "%llu:%02llu", (unsigned long long)(seconds / 60),
                (unsigned long long)(seconds % 60));
  s += length;
  s += " → ";
  if (r.target.codec == Target::Codec::Vorbis) {
    s += "Vorbis " + std::to_string(r.target.rate) + " Hz " + ChannelsName(r.target.channels);
    if (!r.mix.empty()) s += " (" + r.mix + ")";
    s += ", quality " + QualityText(r.quality);
    if (r.qualityChosen && r.target.nominalBitrate)
      s += " (≈ the entry's " + std::to_string((r.target.nominalBitrate + 500) / 1000) + " kb/s)";
  } else {
    s += "PCM WAV " + std::to_string(r.target.rate) + " Hz " + ChannelsName(r.target.channels) + " " +
         std::to_string(r.target.bits) + "-bit";
    if (!r.mix.empty()) s += " (" + r.mix + ")";
  }
  if (r.loop) {
    // The loop is held in output frames, so its times need the target's rate, unlike the length
    // above, which uses the input's.
    s += ", loop " + FrameTime(r.loop->start, r.target.rate) + "–" + FrameTime(r.loop->end, r.target.rate) + " " +
         r.loopHow;
  } else if (r.loopHow == "none") {
    s += ", no loop";
  }
  // The meter gives minus infinity both for silence and for a track shorter than one measuring
  // block. The frame count tells them apart: at 44100 Hz the limit is 17640 frames.
  if (std::isinf(r.measured.integratedLufs)) {
    // Integrated loudness needs a block of 400 ms.
    s += r.outputFrames * 10 < uint64_t(r.target.rate) * 4 ? ", too short to measure its loudness" : ", silent";
  } else if (r.entryLufs && !std::isinf(*r.entryLufs)) {
    double d = r.measured.integratedLufs - *r.entryLufs;
    // A smaller difference would print as "0.0 LU".
    if (std::fabs(d) < 0.05)
      s += ", as loud as the entry";
    else
      s += ", " + Fixed(std::fabs(d), 1) + " LU " + (d > 0 ? "louder" : "quieter") + " than the entry";
  } else {
    s += ", " + Fixed(r.measured.integratedLufs, 1) + " LUFS";
  }
  // A gain lowered all the way to 0 is still mentioned, so that the user learns why nothing
  // changed.
  if (r.gainDb != 0 || r.gainLowered) {
    s += ", gain " + std::string(r.gainDb > 0 ? "+" : "") + Fixed(r.gainDb, 1) + " dB";
    if (r.gainLowered) s += " (less than asked: the true peak stays at -1 dBTP)";
  }
  return s;
}

// Decodes once to learn length, loudness and peak, settles loop and gain, then writes. The sink
// gets nothing before those checks pass, because both formats state facts from the first pass at
// the front of the file. A failure during the second pass leaves a partial file in the sink.
ConvertReport Convert(Source& rawSource, const Target& target, const ConvertOptions& o, Sink& sink,
                      const ConvertProgress& progress) {
  if (target.rate == 0 || target.channels == 0) throw Error("the entry has no sample rate or channel count");
  if (target.codec == Target::Codec::Wav && (target.bits < 8 || target.bits > 32 || target.bits % 8))
    throw Error("a WAV entry of " + std::to_string(target.bits) + " bits per sample");
  CountingSource source(rawSource);
  // At least 1, so that an empty source does not divide by zero.
  const double size = double(std::max<uint64_t>(1, source.Size()));
  auto cancelled = [&] { return progress.cancel && progress.cancel->load(); };
  auto report = [&] {
    if (progress.onProgress) progress.onProgress(std::min(1.0, double(source.furthest()) / size) / 2);
  };

  ConvertReport r;
  r.target = target;
  InputInfo info = Probe(source);
  r.input = info.stream;
  const uint64_t maxFrames = uint64_t(o.maxSeconds) * target.rate;
  // 7200 seconds read "2 hours" and 5400 "90 minutes"; a part of a minute counts as a whole one.
  const std::string tooLong =
      "longer than " +
      (o.maxSeconds % 3600 == 0 ? std::to_string(o.maxSeconds / 3600) + " hours"
                                : std::to_string((o.maxSeconds + 59) / 60) + " minutes") +
      ", the longest track this converts";
  // Refuses at once when the header gives the length. Otherwise, or when the header is wrong, the
  // same limit stops the first pass as the frames come.
  if (info.stream.frames && RescaleFrame(*info.stream.frames, info.stream.rate, target.rate) > maxFrames)
    throw Error(tooLong);
  const uint64_t hash = ContentHash(source, target, progress.cancel);

  // The first pass: the output's length, loudness and (for a gain) true
  // peak; its output kept when the header says it is small.
  using LL = ConvertOptions::LoudnessChoice;
  std::vector<float> kept;
  bool keeping = false;
  if (info.stream.frames) {
    // The 64 frames are slack for an output slightly longer than the estimate. Three minutes of
    // stereo at 48000 Hz come to 8640064 frames, or 69120512 bytes as floats.
    const uint64_t expected = RescaleFrame(*info.stream.frames, info.stream.rate, target.rate) + 64;
    if (expected * target.channels * sizeof(float) <= o.keepBytes) {
      // Reserved once, and the capacity then serves as the limit below: `kept` never grows past
      // it, so no reallocation doubles the memory in use.
      kept.reserve(std::size_t(expected * target.channels));
      keeping = true;
    }
  }
  {
    Chain chain(source, target);
    r.mix = chain.mix().text;
    // The true peak is the costly part and matters just when a gain may follow.
    LoudnessMeter meter(target.rate, target.channels, o.loudness != LL::None);
    std::vector<float> block;
    std::size_t blocks = 0;
    while (chain.Next(block)) {
      if (cancelled()) throw Cancelled();
      meter.Add(block.data(), block.size() / target.channels);
      r.outputFrames += block.size() / target.channels;
      if (r.outputFrames > maxFrames) throw Error(tooLong);
      if (keeping) {
        if (kept.size() + block.size() > kept.capacity()) {
          keeping = false;  // the header was wrong: decode again
          // Swapping with an empty vector releases the memory; clear() would keep the capacity.
          std::vector<float>().swap(kept);
        } else {
          kept.insert(kept.end(), block.begin(), block.end());
        }
      }
      if (++blocks % 16 == 0) report();
    }
    r.inputFrames = chain.inputFrames();
    r.measured = {meter.IntegratedLufs(), r.outputFrames ? meter.TruePeakDbtp() : -HUGE_VAL};
  }
  if (r.outputFrames == 0) throw Error("no audio in it (no samples)");

  // The loop.
  using LC = ConvertOptions::LoopChoice;
  switch (o.loop) {
    case LC::Own:
      if (info.loop) {
        // Tags count at the input's rate. From here on `r.loop` is in output frames, as the set
        // loop and the entry's already are, and the checks below compare it with the output's
        // length.
        r.loop = Loop{RescaleFrame(info.loop->loop.start, info.stream.rate, target.rate),
                      RescaleFrame(info.loop->loop.end, info.stream.rate, target.rate)};
        r.loopHow = "kept";
      } else if (o.entryLoop) {
        r.warnings.push_back("the entry it replaces loops (" + FrameTime(o.entryLoop->start, target.rate) + "–" +
                             FrameTime(o.entryLoop->end, target.rate) +
                             ") and the new track has no loop tags: it goes in without a loop");
      }
      break;
    case LC::Set:
      if (!o.setLoop) throw Error("no loop given to set");
      r.loop = o.setLoop;
      r.loopHow = "set";
      break;
    case LC::Keep:
      if (!o.entryLoop) throw Error("the entry it replaces has no loop to keep");
      r.loop = o.entryLoop;
      r.loopHow = "the entry's";
      break;
    case LC::None:
      r.loopHow = "none";
      break;
  }
  if (r.loop) {
    if (r.loop->end <= r.loop->start)
      throw Error("the loop ends (" + std::to_string(r.loop->end) + ") where it starts or before (" +
                  std::to_string(r.loop->start) + ")");
    // The end is exclusive, so a loop that ends exactly at the last frame's end is accepted.
    if (r.loop->end > r.outputFrames)
      throw Error("the loop " + std::string(o.loop == LC::Keep ? "of the entry it replaces " : "") + "ends at frame " +
                  std::to_string(r.loop->end) + ", past the end of the new track (" + std::to_string(r.outputFrames) +
                  " frames at " + std::to_string(target.rate) + " Hz)");
  }

  // The gain: to the entry's loudness or a target, the true peak kept
  // under the ceiling (a little lower for Vorbis, whose coding moves peaks).
  r.entryLufs = o.entryLufs;
  // Silence measures minus infinity, and no gain would bring it to a target.
  if (o.loudness != LL::None && !std::isinf(r.measured.integratedLufs)) {
    std::optional<double> want;
    if (o.loudness == LL::Target) want = o.targetLufs;
    if (o.loudness == LL::Match) {
      if (!o.entryLufs) throw Error("the entry's loudness is not known");
      // A silent entry gives nothing to match, so the track keeps its level.
      if (!std::isinf(*o.entryLufs)) want = *o.entryLufs;
    }
    if (want) {
      double gain = *want - r.measured.integratedLufs;
      double ceiling = o.peakCeilingDbtp - (target.codec == Target::Codec::Vorbis ? 0.5 : 0.0);
      // Measured at -20 LUFS with a peak of -3 dBTP and wanted at -14, the gain would be 6 and the
      // peak 3. For Vorbis with a ceiling of -1 the limit is -1.5, so the gain drops to 1.5.
      if (r.measured.truePeakDbtp + gain > ceiling) {
        gain = ceiling - r.measured.truePeakDbtp;
        r.gainLowered = true;
      }
      // The factor is computed from the rounded value, so the report names the gain that was
      // applied.
      r.gainDb = std::round(gain * 100) / 100;
    }
  }
  // A gain of 1.5 dB multiplies by about 1.189. At 0 dB the factor is exactly 1, and the loops
  // below leave the samples alone.
  const float factor = float(std::pow(10.0, r.gainDb / 20));

  // The second pass: the file, from what the first kept or decoded again.
  std::optional<Chain> chain;
  if (!keeping) chain.emplace(source, target);
  std::size_t keptAt = 0;
  std::vector<float> block;
  // One interface for both origins. Slices of `kept` are whole frames, since its size and the step
  // are both multiples of the channel count; an empty slice means the end, as in Chain::Next.
  auto next = [&](std::vector<float>& out) {
    if (chain) return chain->Next(out);
    const std::size_t n = std::min(kept.size() - keptAt, kBlockFrames * target.channels);
    out.assign(kept.begin() + std::ptrdiff_t(keptAt), kept.begin() + std::ptrdiff_t(keptAt + n));
    keptAt += n;
    return n != 0;
  };
  std::size_t blocks = 0;
  uint64_t written = 0;
  if (target.codec == Target::Codec::Vorbis) {
    r.quality = o.quality ? *o.quality : QualityForBitrate(target.rate, target.channels, target.nominalBitrate);
    r.qualityChosen = !o.quality;
    std::vector<std::string> comments;
    if (r.loop) comments = LoopComments(*r.loop, o.loopForm);
    // Folds the 64-bit hash into the 32 bits a serial number has, so the same input and format
    // produce the same number.
    VorbisEncoder encoder(target.rate, target.channels, r.quality, uint32_t(hash ^ (hash >> 32)), comments);
    auto flush = [&] {
      std::vector<unsigned char> bytes = encoder.TakeBytes();
      if (!bytes.empty()) sink.Write(bytes.data(), bytes.size());
    };
    // Passes on whatever the encoder has ready before the first samples.
    flush();
    while (next(block)) {
      if (cancelled()) throw Cancelled();
      if (factor != 1)
        for (float& v : block) v *= factor;
      encoder.Write(block.data(), block.size() / target.channels);
      written += block.size() / target.channels;
      flush();
      if (++blocks % 16 == 0 && progress.onProgress)
        progress.onProgress(0.5 + 0.5 * double(written) / double(r.outputFrames));
    }
    // Must precede the last flush, which picks up the bytes that ending the stream adds.
    encoder.Finish();
    flush();
  } else {
    std::vector<unsigned char> trailer;
    if (r.loop) trailer = SmplChunk(*r.loop, target.rate);
    // All sizes are settled before the first write, as the header is not revisited. What follows
    // the data counts too: 1001 frames of 8-bit mono with a loop have a pad byte and a 68-byte
    // chunk behind them, 69 in all.
    const uint64_t data = r.outputFrames * target.channels * (target.bits / 8);
    std::vector<unsigned char> header =
        WavHead(target.rate, target.channels, target.bits, data, (data & 1) + trailer.size(), false);
    sink.Write(header.data(), header.size());
    TpdfDither dither(target.bits, hash);
    std::vector<int32_t> ints;
    std::vector<unsigned char> bytes;
    const unsigned width = target.bits / 8;
    while (next(block)) {
      if (cancelled()) throw Cancelled();
      // Cuts a second decoding that runs longer, so the data cannot pass the size in the header.
      // One that runs shorter is caught by the count at the end.
      std::size_t frames = std::min<uint64_t>(block.size() / target.channels, r.outputFrames - written);
      std::size_t n = frames * target.channels;
      if (factor != 1)
        for (std::size_t i = 0; i < n; ++i) block[i] *= factor;
      ints.resize(n);
      dither.Quantize(block.data(), n, ints.data());
      bytes.resize(n * width);
      unsigned char* p = bytes.data();
      for (int32_t v : ints) {
        // 8-bit WAV samples are unsigned, so -128 is stored as 0 and silence as 128. Wider ones
        // are signed and go out lowest byte first: -2 at 24 bits is FE FF FF.
        if (width == 1) {
          *p++ = static_cast<unsigned char>(v + 128);
        } else {
          for (unsigned b = 0; b < width; ++b) *p++ = static_cast<unsigned char>(uint32_t(v) >> (8 * b));
        }
      }
      sink.Write(bytes.data(), bytes.size());
      written += frames;
      if (++blocks % 16 == 0 && progress.onProgress)
        progress.onProgress(0.5 + 0.5 * double(written) / double(r.outputFrames));
    }
    // A chunk with an odd number of bytes needs a pad byte before the next. It is counted in the
    // RIFF size but not in the data chunk's own.
    if ((r.outputFrames * target.channels * width) & 1) {
      unsigned char pad = 0;
      sink.Write(&pad, 1);
    }
    if (!trailer.empty()) sink.Write(trailer.data(), trailer.size());
  }
  // Loop, gain and sizes rest on the first pass, so a different length now means that the file
  // does not match them.
  if (written != r.outputFrames)
    throw Error("the file gave " + std::to_string(written) + " frames the second time it was read and " +
                std::to_string(r.outputFrames) + " the first");
  if (progress.onProgress) progress.onProgress(1);
  return r;
}

// Everything up to the first sample; the caller writes `dataSize` bytes of samples and then
// `after` more. Convert asks for the plain form, WriteTrack lets the extensible one be used.
std::vector<unsigned char> WavHead(uint32_t rate, uint32_t channels, unsigned bits, uint64_t dataSize, uint64_t after,
                                   bool extensible) {
  // The longer form is kept for what needs it: 16-bit stereo stays plain even when `extensible` is
  // asked for.
  extensible = extensible && (channels > 2 || bits > 16);
  const uint32_t block = channels * (bits / 8);
  std::vector<unsigned char> fmt;
  libpak::AppendU16LE(fmt, extensible ? 0xFFFE : 1);
  libpak::AppendU16LE(fmt, static_cast<uint16_t>(channels));
  libpak::AppendU32LE(fmt, rate);
  // Bytes per second: 24-bit stereo has blocks of 6 bytes, so 48000 Hz gives 288000.
  libpak::AppendU32LE(fmt, rate * block);
  libpak::AppendU16LE(fmt, static_cast<uint16_t>(block));
  libpak::AppendU16LE(fmt, static_cast<uint16_t>(bits));
  if (extensible) {
    // Speaker positions by channel count: 0x3 is front left and right, 0x3F is 5.1. Above eight
    // channels the mask is 0, which assigns no positions.
    static constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // The bytes that follow this field: 2 for the valid bits, 4 for the mask and 16 for the
    // format's identifier. They bring the fmt body from 16 to 40 bytes.
    libpak::AppendU16LE(fmt, 22);
    libpak::AppendU16LE(fmt, static_cast<uint16_t>(bits));
    libpak::AppendU32LE(fmt, channels < 9 ? kMasks[channels] : 0);
    static constexpr unsigned char kPcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), kPcm, kPcm + 16);
  }
  // A size beyond 32 bits is held at the maximum; a plain cast would wrap it to a small, plausible
  // number.
  const auto clamp = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, v)); };
  std::vector<unsigned char> h;
  libpak::AppendText(h, "RIFF");
  // Counts what follows this field. 1000 frames of 16-bit stereo give 4 + 8 + 16 + 8 + 4000 =
  // 4036, in a file of 4044 bytes.
  libpak::AppendU32LE(h, clamp(4 + 8 + fmt.size() + 8 + dataSize + after));
  libpak::AppendText(h, "WAVEfmt ");
  libpak::AppendU32LE(h, static_cast<uint32_t>(fmt.size()));
  h.insert(h.end(), fmt.begin(), fmt.end());
  libpak::AppendText(h, "data");
  libpak::AppendU32LE(h, clamp(dataSize));
  return h;
}

}  // namespace audio
