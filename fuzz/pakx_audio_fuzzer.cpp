// libpak's audio readers on arbitrary entry bytes, alone and through the
// inspector. Each gets the bytes it reads in a buffer of exactly their
// size, so that a byte read past them is an ASan report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/fuzz_support.h"
#include "libpak/audio.h"
#include "libpak/inspector.h"

namespace {

// A heap copy of exactly `n` bytes (at least one allocated, none readable
// beyond `n` without a report).
struct Exact {
  Exact(const uint8_t* p, std::size_t n) : bytes(new unsigned char[std::max<std::size_t>(n, 1)]), size(n) {
    if (n) std::memcpy(bytes.get(), p, n);
  }
  std::span<const unsigned char> span() const { return {bytes.get(), size}; }
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size;
};

void CheckFormat(const std::optional<pakx::AudioFormat>& f) {
  if (!f || !f->durationSeconds) return;
  const double d = *f->durationSeconds;
  FUZZ_CHECK(std::isfinite(d) && d >= 0, "duration not a finite, non-negative number");
}

// The entry's format as the inspector finds it, the entry alone in a file.
std::optional<pakx::AudioFormat> Inspected(const uint8_t* data, std::size_t size) {
  pakx::Entry e;
  e.size = static_cast<int32_t>(size);
  e.storedSize = e.size;
  const pakx::Entry entries[] = {e};
  pakx::Inspector in(entries, size, pakx::Inspector::Depth::Format);
  for (int rounds = 0; !in.Done(); ++rounds) {
    FUZZ_CHECK(rounds < 10, "the inspector keeps asking");
    for (const pakx::ReadRequest& r : in.PendingReads(4)) {
      const Exact window(data + r.range.start, static_cast<std::size_t>(r.range.end - r.range.start));
      in.Feed(r.id, window.span());
    }
  }
  return in.Format(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Exact head(data, std::min(size, pakx::kAudioHeadSize));
  const std::size_t tailSize = std::min(size, pakx::kAudioTailSize);
  const Exact tail(data + size - tailSize, tailSize);
  const Exact probe(data, std::min(size, pakx::kTypeProbeSize));

  const pakx::ContentType type = pakx::DetectType(head.span());
  FUZZ_CHECK(pakx::DetectType(probe.span()) == type, "the type needs more than the probe bytes");
  const bool ogg = size >= 4 && std::memcmp(data, "OggS", 4) == 0;
  const bool wav = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
  FUZZ_CHECK(type == (ogg ? pakx::ContentType::Ogg : wav ? pakx::ContentType::Wav : pakx::ContentType::Data),
             "content type");

  const std::optional<pakx::AudioFormat> format = Inspected(data, size);
  CheckFormat(format);
  if (format) FUZZ_CHECK(type != pakx::ContentType::Data, "an audio format for plain data");

  uint32_t serial = 0;
  const std::optional<pakx::AudioFormat> vorbis = pakx::OggVorbisHeader(head.span(), &serial);
  if (vorbis) FUZZ_CHECK(vorbis->channels > 0 && vorbis->sampleRate > 0, "vorbis without channels or rate");
  if (type == pakx::ContentType::Ogg) {
    FUZZ_CHECK(vorbis.has_value() == format.has_value(), "ogg format differs from its vorbis header");
    pakx::OggLastGranule(tail.span(), serial);
  }
  // Every part on its own, on the whole input as well.
  const Exact whole(data, size);
  pakx::OggLastGranule(whole.span(), serial);
  const std::optional<pakx::AudioFormat> wavFormat = pakx::WavFormat(whole.span(), size);
  CheckFormat(wavFormat);
  if (wavFormat) {
    FUZZ_CHECK(wav, "a wav format without a wav header");
    // The duration counts only data the entry holds: a shorter entry with
    // the same head never lasts longer.
    const std::optional<pakx::AudioFormat> shorter = pakx::WavFormat(whole.span(), size / 2);
    FUZZ_CHECK(shorter && shorter->channels == wavFormat->channels &&
                   shorter->sampleRate == wavFormat->sampleRate &&
                   shorter->durationSeconds.has_value() == wavFormat->durationSeconds.has_value(),
               "the entry size changed the format");
    if (shorter->durationSeconds)
      FUZZ_CHECK(*shorter->durationSeconds <= *wavFormat->durationSeconds, "a shorter entry lasts longer");
  }
  return 0;
}
