// TPDF dither for quantizing float samples to integer PCM: two uniform
// values a step wide, subtracted, added before rounding. The generator is
// a small one of our own, seeded by the caller (from the content), so the
// same samples and seed give the same integers on every platform.
#pragma once
#include <cstddef>
#include <cstdint>

namespace audio {

class TpdfDither {
 public:
  // bits: the output's bits per sample, 8 to 32.
  TpdfDither(unsigned bits, uint64_t seed);
  // Samples nominally in [-1, 1] to signed integers of `bits` bits
  // (-2^(bits-1) … 2^(bits-1)-1), clipped; one noise value per sample,
  // none for a sample that is a whole step already.
  void Quantize(const float* in, std::size_t n, int32_t* out);
  int32_t Quantize(float sample);

 private:
  uint32_t Next();  // 32 uniform bits
  double scale_;
  int64_t low_, high_;
  uint64_t state_;
};

}  // namespace audio
