// libpak's audio readers on arbitrary entry bytes, alone and through the
// inspector. Each gets the bytes it reads in a buffer of exactly their
// size, so that a byte read past them is an ASan report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpak/audio.h"
#include "libpak/inspector.h"
#include "libpak/track_tags.h"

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

void CheckFormat(const std::optional<libpak::AudioFormat>& f) {
  if (!f || !f->durationSeconds) return;
  const double d = *f->durationSeconds;
  FUZZ_CHECK(std::isfinite(d) && d >= 0, "duration not a finite, non-negative number");
}

// The entry's format as the inspector finds it, the entry alone in a file.
std::optional<libpak::AudioFormat> Inspected(const uint8_t* data, std::size_t size) {
  libpak::Entry e;
  e.size = static_cast<int32_t>(size);
  e.storedSize = e.size;
  const libpak::Entry entries[] = {e};
  libpak::Inspector in(entries, size, libpak::Inspector::Depth::Format);
  for (int rounds = 0; !in.Done(); ++rounds) {
    FUZZ_CHECK(rounds < 10, "the inspector keeps asking");
    for (const libpak::ReadRequest& r : in.PendingReads(4)) {
      const Exact window(data + r.range.start, static_cast<std::size_t>(r.range.end - r.range.start));
      in.Feed(r.id, window.span());
    }
  }
  return in.Format(0);
}

// The tagged copy of the whole input, put together as a writer would; the
// tags read back from it by libpak's own readers.
void CheckTagged(libpak::ContentType type, const Exact& whole) {
  const libpak::TrackTags tags{"T\xC3\xA9", "Album", 3, 12};
  const libpak::TaggedCopy t = libpak::TagTrack(type, whole.span(), whole.size, tags);
  if (!t.error.empty() || t.needHead != 0) return;
  std::vector<unsigned char> out;
  for (const libpak::Piece& p : t.pieces) {
    if (p.kind != libpak::Piece::Kind::Old) {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
      continue;
    }
    FUZZ_CHECK(p.from <= whole.size && p.size <= whole.size - p.from, "a range past the entry");
    out.insert(out.end(), whole.bytes.get() + p.from, whole.bytes.get() + p.from + p.size);
  }
  FUZZ_CHECK(t.rest <= whole.size, "the rest starts past the entry");
  std::vector<unsigned char> header;
  for (uint64_t at = t.rest; at < whole.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(libpak::kOggMaxPageHeader, whole.size - at));
    const Exact page(whole.bytes.get() + at, n);
    const std::size_t length = t.renumber == 0 ? 0 : libpak::RenumberOggPage(page.span(), t.serial, t.renumber, &header);
    if (length == 0 || length > whole.size - at) {
      out.insert(out.end(), whole.bytes.get() + at, whole.bytes.get() + whole.size);
      break;
    }
    FUZZ_CHECK(header.empty() || header.size() <= length, "a page header longer than its page");
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), whole.bytes.get() + at + header.size(), whole.bytes.get() + at + length);
    at += length;
  }
  const Exact copy(out.data(), out.size());
  if (type == libpak::ContentType::Wav) {
    FUZZ_CHECK(libpak::WavInfoTitle(copy.span()) == std::optional<std::string>(tags.title), "the WAV title");
    return;
  }
  const std::optional<libpak::VorbisComments> c = libpak::OggVorbisComments(copy.span());
  FUZZ_CHECK(c.has_value(), "the tagged comment packet does not read back");
  FUZZ_CHECK(std::count(c->comments.begin(), c->comments.end(), "TITLE=" + tags.title) == 1, "the Ogg title");
  FUZZ_CHECK(std::count(c->comments.begin(), c->comments.end(), "TRACKNUMBER=3") == 1, "the track number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Exact head(data, std::min(size, libpak::kAudioHeadSize));
  const std::size_t tailSize = std::min(size, libpak::kAudioTailSize);
  const Exact tail(data + size - tailSize, tailSize);
  const Exact probe(data, std::min(size, libpak::kTypeProbeSize));

  const libpak::ContentType type = libpak::DetectType(head.span());
  FUZZ_CHECK(libpak::DetectType(probe.span()) == type, "the type needs more than the probe bytes");
  const bool ogg = size >= 4 && std::memcmp(data, "OggS", 4) == 0;
  const bool wav = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
  FUZZ_CHECK(type == (ogg ? libpak::ContentType::Ogg : wav ? libpak::ContentType::Wav : libpak::ContentType::Data),
             "content type");

  const std::optional<libpak::AudioFormat> format = Inspected(data, size);
  CheckFormat(format);
  if (format) FUZZ_CHECK(type != libpak::ContentType::Data, "an audio format for plain data");

  uint32_t serial = 0;
  const std::optional<libpak::AudioFormat> vorbis = libpak::OggVorbisHeader(head.span(), &serial);
  if (vorbis) FUZZ_CHECK(vorbis->channels > 0 && vorbis->sampleRate > 0, "vorbis without channels or rate");
  if (type == libpak::ContentType::Ogg) {
    FUZZ_CHECK(vorbis.has_value() == format.has_value(), "ogg format differs from its vorbis header");
    libpak::OggLastGranule(tail.span(), serial);
  }
  // Every part on its own, on the whole input as well.
  const Exact whole(data, size);
  libpak::OggLastGranule(whole.span(), serial);
  const std::optional<libpak::AudioFormat> wavFormat = libpak::WavFormat(whole.span(), size);
  CheckFormat(wavFormat);
  if (wavFormat) {
    FUZZ_CHECK(wav, "a wav format without a wav header");
    // The duration counts only data the entry holds: a shorter entry with
    // the same head never lasts longer.
    const std::optional<libpak::AudioFormat> shorter = libpak::WavFormat(whole.span(), size / 2);
    FUZZ_CHECK(shorter && shorter->channels == wavFormat->channels &&
                   shorter->sampleRate == wavFormat->sampleRate &&
                   shorter->durationSeconds.has_value() == wavFormat->durationSeconds.has_value(),
               "the entry size changed the format");
    if (shorter->durationSeconds)
      FUZZ_CHECK(*shorter->durationSeconds <= *wavFormat->durationSeconds, "a shorter entry lasts longer");
  }
  // The tags: bounded by the bytes they come from, and a tagged copy that
  // reads back with the tags set.
  if (const std::optional<libpak::VorbisComments> c = libpak::OggVorbisComments(head.span()))
    FUZZ_CHECK(c->comments.size() <= head.size / 4, "more comments than the bytes can hold");
  libpak::ParseVorbisComments(whole.span());
  libpak::WavInfoTitle(head.span());
  CheckTagged(type, whole);
  return 0;
}
