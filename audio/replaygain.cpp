// ReplayGain by libebur128, in its histogram mode: a fixed few kilobytes per
// track, however long, so a whole album's measurements can wait for the
// album gain.
#include "audio/replaygain.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/audio.h"

namespace audio {

struct GainMeter::State {
  ebur128_state* meter = nullptr;
  uint32_t channels = 0;
  ~State() {
    if (meter) ebur128_destroy(&meter);
  }
};

GainMeter::GainMeter(uint32_t rate, uint32_t channels) : state_(std::make_unique<State>()) {
  state_->meter = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
  if (!state_->meter)
    throw Error("libebur128 cannot measure " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
  state_->channels = channels;
}

GainMeter::~GainMeter() = default;
GainMeter::GainMeter(GainMeter&&) noexcept = default;
GainMeter& GainMeter::operator=(GainMeter&&) noexcept = default;

void GainMeter::Add(const float* interleaved, std::size_t frames) {
  if (frames != 0 && ebur128_add_frames_float(state_->meter, interleaved, frames) != EBUR128_SUCCESS)
    throw Error("libebur128 failed");
}

double GainMeter::Lufs() const {
  double lufs = 0;
  if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) throw Error("libebur128 failed");
  return lufs;
}

double GainMeter::Peak() const {
  double peak = 0;
  for (uint32_t c = 0; c < state_->channels; ++c) {
    double p = 0;
    if (ebur128_true_peak(state_->meter, c, &p) != EBUR128_SUCCESS) throw Error("libebur128 failed");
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
