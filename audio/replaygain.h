// ReplayGain 2.0: each track's loudness by EBU R128 (libebur128), the album's
// from the same measurements (the gated blocks of all its tracks), and the
// tags players read, at the reference of -18 LUFS. Peaks are true peaks
// (4x oversampled), as a ratio of full scale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace audio {

inline constexpr double kReplayGainReference = -18.0;  // LUFS

class GainMeter {
 public:
  GainMeter(uint32_t rate, uint32_t channels);
  ~GainMeter();
  GainMeter(GainMeter&&) noexcept;
  GainMeter& operator=(GainMeter&&) noexcept;
  void Add(const float* interleaved, std::size_t frames);
  double Lufs() const;  // -HUGE_VAL for silence
  double Peak() const;  // true peak, over all channels, as a ratio
  // The loudness of all of `tracks` as one programme.
  static double AlbumLufs(std::span<const GainMeter* const> tracks);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Gain {
  double lufs = 0;  // measured
  double peak = 0;  // ratio
};

// REPLAYGAIN_TRACK_GAIN ("-3.21 dB"), REPLAYGAIN_TRACK_PEAK ("0.912345"),
// REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK, as "KEY=value". Silence gets
// no gain of its own: 0 dB.
std::vector<std::string> ReplayGainComments(const Gain& track, const Gain& album);

}  // namespace audio
