// libpak's inspector on an arbitrary archive, its windows answered the way
// no reader would: in random order, some short, some failed, bytes outside
// the window's pieces scrambled, each window in a buffer of exactly its
// size. The first four bytes of the input steer that; the rest is the file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpak/directory.h"
#include "libpak/inspector.h"

namespace {

using libpak::ByteRange;
using libpak::Inspector;
using libpak::ReadRequest;

// Bytes 0 and 1 seed the random order, byte 2 sets how many requests are taken per round, and the
// two halves of byte 3 set the chances of short and failed windows. An input of exactly four bytes
// leaves an empty file.
constexpr std::size_t kControl = 4;

// Every window answered whole, in the order asked.
void FeedInOrder(Inspector& in, std::span<const unsigned char> file) {
  // The round limit turns an inspector that never finishes into a failed check instead of a hang.
  for (int rounds = 0; !in.Done(); ++rounds) {
    FUZZ_CHECK(rounds < 1000, "the inspector keeps asking");
    const std::vector<ReadRequest> asks = in.PendingReads(16);
    FUZZ_CHECK(!asks.empty(), "unfinished but asks for nothing");
    for (const ReadRequest& r : asks)
      in.Feed(r.id, file.subspan(r.range.start, r.range.end - r.range.start));
  }
}

// Kept for the whole run, not per entry: it tells that some window was cut or failed, not which
// one.
struct Fault {
  bool shortened = false, failed = false;
};

// Windows picked at random from those outstanding; some cut at a random
// length, some failed; bytes outside the pieces random.
Fault FeedAnyhow(Inspector& in, std::span<const unsigned char> file, uint64_t fileSize, const uint8_t* control) {
  // The seed comes from the input alone, so the same input replays the same order and faults.
  std::mt19937 rng(control[0] | control[1] << 8);
  const std::size_t perAsk = 1 + control[2] % 16;
  // Chances out of 16: 0x30 fails about 3 windows in 16 and shortens none.
  const unsigned shortChance = control[3] & 0x0F, failChance = control[3] >> 4;
  std::vector<ReadRequest> pending;
  Fault fault;
  // One window is answered per round, hence a far higher limit than in FeedInOrder. Requests not
  // picked stay in pending, so later ones can overtake them.
  for (int rounds = 0; !in.Done(); ++rounds) {
    FUZZ_CHECK(rounds < 100000, "the inspector keeps asking");
    for (const ReadRequest& r : in.PendingReads(perAsk)) {
      FUZZ_CHECK(r.range.start < r.range.end, "an empty window");
      FUZZ_CHECK(r.range.end <= fileSize, "a window past the end of the file");
      FUZZ_CHECK(r.range.end - r.range.start <= libpak::kReadWindow, "a window larger than kReadWindow");
      pending.push_back(r);
    }
    FUZZ_CHECK(!pending.empty(), "unfinished but asks for nothing");
    const std::size_t pick = rng() % pending.size();
    // Copied, because the erase below would leave a reference into pending pointing at another
    // request or past the end.
    const ReadRequest r = pending[pick];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
    if (rng() % 16 < failChance) {
      fault.failed = true;
      FUZZ_CHECK(!in.FeedFailed(r.id).empty(), "a failed window without entries");
      continue;
    }
    std::size_t n = static_cast<std::size_t>(r.range.end - r.range.start);
    if (rng() % 16 < shortChance) {
      // Always strictly shorter, possibly zero: a window of 100 bytes becomes 0 to 99. The check
      // for empty windows above keeps the modulo from dividing by zero.
      n = rng() % n;
      fault.shortened = true;
    }
    std::unique_ptr<unsigned char[]> window(new unsigned char[std::max<std::size_t>(n, 1)]);
    // Noise goes in first and the pieces are copied over it, so a result that relies on bytes
    // outside the pieces can differ from the reference.
    for (std::size_t i = 0; i < n; ++i) window[i] = static_cast<unsigned char>(rng());
    for (const ByteRange& p : in.Pieces(r.id)) {
      FUZZ_CHECK(p.start >= r.range.start && p.end <= r.range.end && p.start < p.end, "a piece outside its window");
      // A piece is clipped to what the short window holds: with a window at 1000 cut to 50 bytes,
      // a piece 1040 to 1060 gets 10 bytes and one starting at 1050 gets none.
      const uint64_t end = std::min<uint64_t>(p.end, r.range.start + n);
      if (p.start < end) std::memcpy(&window[p.start - r.range.start], &file[p.start], end - p.start);
    }
    in.Feed(r.id, {window.get(), n});
  }
  FUZZ_CHECK(in.PendingReads(8).empty(), "asks after it is done");
  return fault;
}

// Having no format is fine; one that exists must belong to a known audio type. Only WAV may report
// zero channels.
void CheckFormat(const Inspector& in, uint32_t p) {
  const auto f = in.Format(p);
  if (!f) return;
  FUZZ_CHECK(in.TypeKnown(p) && in.Type(p) != libpak::ContentType::Data, "an audio format for plain data");
  FUZZ_CHECK(f->channels > 0 || in.Type(p) == libpak::ContentType::Wav, "vorbis without channels");
  if (f->durationSeconds) {
    const double d = *f->durationSeconds;
    FUZZ_CHECK(std::isfinite(d) && d >= 0 && d < libpak::kLongestTrack, "a duration no track has");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kControl) return 0;
  const std::span<const unsigned char> file(data + kControl, size - kControl);
  const libpak::Directory dir = libpak::ParseDirectory(file, file.size());
  if (!dir.isPak) return 0;
  Inspector reference(dir.entries, dir.fileSize, Inspector::Depth::Format);
  FeedInOrder(reference, file);
  Inspector types(dir.entries, dir.fileSize, Inspector::Depth::Type);
  FeedInOrder(types, file);
  Inspector fuzzed(dir.entries, dir.fileSize, Inspector::Depth::Format);
  const Fault fault = FeedAnyhow(fuzzed, file, dir.fileSize, data);

  for (uint32_t p = 0; p < dir.entries.size(); ++p) {
    // The reference and the type-only run got every window whole, so neither has an excuse for an
    // unknown type or an early end.
    FUZZ_CHECK(reference.TypeKnown(p) && types.TypeKnown(p), "a type unknown after every read");
    FUZZ_CHECK(!reference.EndedEarly(p) && !reference.Failed(p), "an entry ended early with every byte there");
    FUZZ_CHECK(types.Type(p) == reference.Type(p), "the type depends on the depth");
    FUZZ_CHECK(!types.Format(p), "a format at depth Type");
    CheckFormat(reference, p);
    CheckFormat(fuzzed, p);
    // Such an entry may lack a type or format, so it is not compared with the reference. Failure
    // is tested first: an entry that both failed and ended early needs a failed window.
    if (fuzzed.Failed(p) || fuzzed.EndedEarly(p)) {
      FUZZ_CHECK(fuzzed.Failed(p) ? fault.failed : fault.shortened, "an entry ended without a fault");
      continue;
    }
    // Whatever the order, an entry read in full is what it is.
    FUZZ_CHECK(fuzzed.TypeKnown(p) && fuzzed.Type(p) == reference.Type(p), "the order changed the type");
    const auto f = fuzzed.Format(p), g = reference.Format(p);
    // Must come before the field comparison, which dereferences g after testing only f.
    FUZZ_CHECK(f.has_value() == g.has_value(), "the order changed whether there is a format");
    if (f)
      FUZZ_CHECK(f->channels == g->channels && f->sampleRate == g->sampleRate &&
                     f->durationSeconds == g->durationSeconds,
                 "the order changed the format");
  }
  return 0;
}
