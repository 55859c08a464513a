#include "audio/dither.h"

#include <cmath>

namespace audio {

TpdfDither::TpdfDither(unsigned bits, uint64_t seed)
    : scale_(std::ldexp(1.0, int(bits) - 1)),
      low_(-(int64_t(1) << (bits - 1))),
      high_((int64_t(1) << (bits - 1)) - 1),
      state_(seed) {}

// splitmix64: integer arithmetic only, so every platform draws the same.
uint32_t TpdfDither::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return uint32_t((z ^ (z >> 31)) >> 32);
}

int32_t TpdfDither::Quantize(float sample) {
  // Each uniform value in [0, 1) from 32 bits, exactly; their difference
  // spans (-1, 1) steps with a triangular density. Drawn for every sample,
  // so the noise of sample n is the same wherever the samples before it
  // differ in their last bits.
  const uint32_t a = Next(), b = Next();
  const double exact = double(sample) * scale_;
  // A sample that is already a step of the output loses nothing: no
  // noise (a 16-bit file to 16 bits stays as it is).
  if (exact == std::floor(exact) && exact >= double(low_) && exact <= double(high_)) return int32_t(int64_t(exact));
  const double noise = (double(a) - double(b)) * (1.0 / 4294967296.0);
  const double v = std::floor(exact + noise + 0.5);
  if (!(v >= double(low_))) return int32_t(low_);  // also NaN
  if (v > double(high_)) return int32_t(high_);
  return int32_t(int64_t(v));
}

void TpdfDither::Quantize(const float* in, std::size_t n, int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = Quantize(in[i]);
}

}  // namespace audio
