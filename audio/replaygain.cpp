// ReplayGain by libebur128, in its histogram mode: a fixed few kilobytes per
// track, however long, so a whole album's measurements can wait for the
// album gain.
#include "audio/replaygain.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/audio.h"

namespace audio {

namespace {

// The true peak as libebur128 finds it: its polyphase interpolator (49
// taps of a Hann-windowed sinc, 4x oversampled below 96 kHz, 2x below
// 192 kHz, none from there on), the same products summed in the same order
// in double, so the same peak; but a channel's samples kept in a row, and
// four frames' sums made side by side (vector instructions where the
// target has them) rather than one sample at a time through a ring.
class TruePeak {
 public:
  TruePeak(uint32_t rate, uint32_t channels) : channels_(channels) {
    if (rate >= 192000) return;
    const unsigned factor = rate < 96000 ? 4 : 2;
    constexpr unsigned kTaps = 49;
    delay_ = (kTaps + factor - 1) / factor;
    phases_.resize(factor);
    for (unsigned j = 0; j < kTaps; ++j) {
      const double m = double(j) - double(kTaps - 1) / 2.0;
      double c = 1.0;
      if (std::fabs(m) > kAlmostZero) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
      c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
      if (std::fabs(c) > kAlmostZero) phases_[j % factor].push_back({j / factor, c});
    }
    last_.assign(std::size_t{channels} * (delay_ - 1), 0.0f);
  }

  void Add(const float* interleaved, std::size_t frames) {
    if (phases_.empty()) return;
    for (std::size_t at = 0; at < frames; at += kChunk)
      AddChunk(interleaved + at * channels_, std::min(kChunk, frames - at));
  }

  double Peak() const { return peak_; }

 private:
  static constexpr std::size_t kChunk = 1024;  // frames at a time, on the stack
  static constexpr std::size_t kMostKept = 24;  // delay_ - 1 at 2x

  void AddChunk(const float* interleaved, std::size_t frames) {
    const std::size_t keep = delay_ - 1;
    float row[kMostKept + kChunk];
    for (uint32_t c = 0; c < channels_; ++c) {
      // The channel's last delay - 1 samples, then the chunk's.
      float* last = last_.data() + c * keep;
      std::copy(last, last + keep, row);
      for (std::size_t i = 0; i < frames; ++i) row[keep + i] = interleaved[i * channels_ + c];
      const float* x = row + keep;  // x[i - back]: the sample `back` frames before frame i
      float peak = peak_;
      std::size_t i = 0;
      // Sixteen frames at a time, each frame's sum in the taps' order as
      // one, two frames' sums a vector.
      Floats peaks = {0, 0, 0, 0};
      for (; i + 16 <= frames; i += 16)
        for (const auto& phase : phases_) {
          Doubles s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {};
          for (const Tap& tap : phase) {
            const float* from = x - tap.back + i;
            const Doubles k = {tap.coeff, tap.coeff};
            s0 = s0 + Widened(from) * k;
            s1 = s1 + Widened(from + 2) * k;
            s2 = s2 + Widened(from + 4) * k;
            s3 = s3 + Widened(from + 6) * k;
            s4 = s4 + Widened(from + 8) * k;
            s5 = s5 + Widened(from + 10) * k;
            s6 = s6 + Widened(from + 12) * k;
            s7 = s7 + Widened(from + 14) * k;
          }
          const Doubles sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
          for (int q = 0; q < 8; q += 2) {
            Floats out = {float(sums[q][0]), float(sums[q][1]), float(sums[q + 1][0]), float(sums[q + 1][1])};
            out = out < 0 ? -out : out;
            peaks = out > peaks ? out : peaks;
          }
        }
      for (int lane = 0; lane < 4; ++lane) peak = std::max(peak, peaks[lane]);
      for (; i < frames; ++i)
        for (const auto& phase : phases_) {
          double sum = 0;
          for (const Tap& tap : phase) {
            const double product = double((x - tap.back)[i]) * tap.coeff;
            sum = sum + product;
          }
          peak = std::max(peak, std::fabs(float(sum)));
        }
      peak_ = peak;
      std::copy(row + frames, row + frames + keep, last);
    }
  }

  static constexpr double kAlmostZero = 0.000001;
  using Floats = float __attribute__((vector_size(16)));
  using Pair = float __attribute__((vector_size(8)));
  using Doubles = double __attribute__((vector_size(16)));
  static Doubles Widened(const float* two) {
    Pair in;
    std::memcpy(&in, two, sizeof in);
    return __builtin_convertvector(in, Doubles);
  }
  struct Tap {
    unsigned back;  // samples before the newest
    double coeff;
  };
  uint32_t channels_;
  std::size_t delay_ = 0;
  std::vector<std::vector<Tap>> phases_;  // one per output phase, its taps in order
  std::vector<float> last_;  // each channel's last delay_ - 1 samples
  float peak_ = 0;
};

}  // namespace

struct GainMeter::State {
  ebur128_state* meter = nullptr;
  uint32_t channels = 0;
  std::optional<TruePeak> truePeak;
  ~State() {
    if (meter) ebur128_destroy(&meter);
  }
};

GainMeter::GainMeter(uint32_t rate, uint32_t channels) : state_(std::make_unique<State>()) {
  // libebur128 the loudness and the sample peak; the true peak ours.
  state_->meter = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
  if (!state_->meter)
    throw Error("libebur128 cannot measure " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
  state_->channels = channels;
  state_->truePeak.emplace(rate, channels);
}

GainMeter::~GainMeter() = default;
GainMeter::GainMeter(GainMeter&&) noexcept = default;
GainMeter& GainMeter::operator=(GainMeter&&) noexcept = default;

void GainMeter::Add(const float* interleaved, std::size_t frames) {
  if (frames != 0 && ebur128_add_frames_float(state_->meter, interleaved, frames) != EBUR128_SUCCESS)
    throw Error("libebur128 failed");
  state_->truePeak->Add(interleaved, frames);
}

double GainMeter::Lufs() const {
  double lufs = 0;
  if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) throw Error("libebur128 failed");
  return lufs;
}

double GainMeter::Peak() const {
  double peak = state_->truePeak->Peak();
  for (uint32_t c = 0; c < state_->channels; ++c) {
    double p = 0;
    if (ebur128_sample_peak(state_->meter, c, &p) != EBUR128_SUCCESS) throw Error("libebur128 failed");
    peak = std::max(peak, p);
  }
  return peak;
}

double GainMeter::AlbumLufs(std::span<const GainMeter* const> tracks) {
  std::vector<ebur128_state*> states;
  for (const GainMeter* t : tracks) states.push_back(t->state_->meter);
  double lufs = -HUGE_VAL;
  if (!states.empty() && ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS)
    throw Error("libebur128 failed");
  return lufs;
}

std::vector<std::string> ReplayGainComments(const Gain& track, const Gain& album) {
  const auto gain = [](double lufs) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f dB", std::isfinite(lufs) ? kReplayGainReference - lufs : 0.0);
    return std::string(b);
  };
  const auto peak = [](double ratio) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", ratio);
    return std::string(b);
  };
  return {"REPLAYGAIN_TRACK_GAIN=" + gain(track.lufs), "REPLAYGAIN_TRACK_PEAK=" + peak(track.peak),
          "REPLAYGAIN_ALBUM_GAIN=" + gain(album.lufs), "REPLAYGAIN_ALBUM_PEAK=" + peak(album.peak)};
}

}  // namespace audio
