// The replacement pre-flight on arbitrary files: fed whole and fed in
// pieces of a size the input picks, it must say the same; every message
// names the file; a file it accepts has a format, with a finite length.
//
// Input: the entry's type (byte 0 % 3), its format (byte 1: channels and
// one of four rates, or unknown), the piece size (byte 2 + 1), the file.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libpak/preflight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  libpak::PreflightTarget target;
  target.type = static_cast<libpak::ContentType>(data[0] % 3);
  if (data[1] & 0x80) {
    const uint32_t rates[] = {22050, 32000, 44100, 48000};
    target.format = libpak::AudioFormat{1u + (data[1] & 1), rates[(data[1] >> 1) & 3], {}};
  }
  const std::size_t piece = std::size_t{data[2]} + 1;
  const std::span<const unsigned char> file(data + 3, size - 3);

  const libpak::PreflightResult whole = libpak::PreflightBytes("f.ogg", target, file);
  libpak::Preflight fed("f.ogg", target, file.size());
  for (std::size_t at = 0; at < file.size() && fed.WantsMore(); at += piece)
    fed.Feed(file.subspan(at, std::min(piece, file.size() - at)));
  const libpak::PreflightResult pieces = fed.Finish();
  FUZZ_CHECK(whole.refusals == pieces.refusals, "refusals depend on how the file is fed");
  FUZZ_CHECK(whole.mismatches == pieces.mismatches, "mismatches depend on how the file is fed");
  FUZZ_CHECK(whole.refusals.size() <= 1, "more than one refusal");
  for (const auto* list : {&whole.refusals, &whole.mismatches})
    for (const std::string& m : *list) FUZZ_CHECK(m.rfind("'f.ogg'", 0) == 0, "a message that does not name the file");
  if (whole.refusals.empty() && whole.type != libpak::ContentType::Data) {
    FUZZ_CHECK(whole.type == target.type, "accepted a file of another type");
    FUZZ_CHECK(whole.format.has_value(), "accepted audio without a format");
    FUZZ_CHECK(whole.format->channels > 0 && whole.format->sampleRate > 0, "accepted audio without channels or rate");
    if (whole.format->durationSeconds)
      FUZZ_CHECK(std::isfinite(*whole.format->durationSeconds) && *whole.format->durationSeconds >= 0,
                 "a length that is not a finite, non-negative number");
  }
  FUZZ_CHECK(!whole.Accepted(true) == !whole.refusals.empty(), "force accepts a refusal");
  return 0;
}
