// The inspector fed from archives in memory: what it learns of each entry,
// which windows it asks for, and what it makes of short and failed reads.
// (The page's rows against pakx's listing, fed in any order: tests/web.)
#include "libpak/inspector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/audio_bytes.h"
#include "tests/support/pak_builder.h"

namespace libpak {
namespace {

using paktest::Bytes;
using paktest::Cat;
using paktest::Chunk;
using paktest::Fmt;
using paktest::OggPage;
using paktest::OggStream;
using paktest::PakBuilder;
using paktest::Riff;
using paktest::VorbisId;

struct Archive {
  explicit Archive(const PakBuilder& b) : file(b.Build()), dir(ParseDirectory(file, file.size())) {}
  std::span<const unsigned char> Bytes(ByteRange r) const {
    return {file.data() + r.start, static_cast<std::size_t>(r.end - r.start)};
  }
  paktest::Bytes file;
  Directory dir;
};

// Answers every read from the file, `perAsk` windows at a time, in file
// order or shuffled.
void FeedAll(Inspector& in, const Archive& a, std::size_t perAsk = 8, bool shuffle = false) {
  std::mt19937 rng(3);
  for (int rounds = 0; !in.Done(); ++rounds) {
    ASSERT_LT(rounds, 10000) << "it keeps asking";
    std::vector<ReadRequest> asks = in.PendingReads(perAsk);
    ASSERT_FALSE(asks.empty()) << "unfinished but asks for nothing";
    if (shuffle) std::shuffle(asks.begin(), asks.end(), rng);
    for (const ReadRequest& r : asks) in.Feed(r.id, a.Bytes(r.range));
  }
}

// The format of the one entry holding `data`.
std::optional<AudioFormat> FormatOf(const Bytes& data) {
  const Archive a(PakBuilder().Add("a", data));
  Inspector in(a.dir.entries, a.dir.fileSize, Inspector::Depth::Format);
  FeedAll(in, a);
  EXPECT_TRUE(in.TypeKnown(0));
  return in.Format(0);
}

TEST(Inspector, OggChannelsRateAndDurationFromTheLastPage) {
  const Bytes stream = Cat({OggPage(0, 77, 0, VorbisId(2, 44100), 0x02), OggPage(0, 77, 1, Bytes(300, 0x55)),
                            OggPage(44100 * 3, 77, 2, Bytes(50, 0x66)), OggPage(44100 * 5 / 2 * 2, 77, 3, Bytes(40, 1), 0x04)});
  const auto f = FormatOf(stream);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 2u);
  EXPECT_EQ(f->sampleRate, 44100u);
  ASSERT_TRUE(f->durationSeconds);
  EXPECT_DOUBLE_EQ(*f->durationSeconds, 5.0);
}

// A granule position or data size no real track has: the duration is
// unknown, not a number that breaks the listing's columns. A last page
// further back than the first tail is found in a longer one; one further
// back than the longest page is not looked for.
TEST(Inspector, DurationsBeyondAnyTrackAreUnknownAndLastPagesAreFoundFarBack) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::optional<double> seconds;
  };
  const auto wav = [](std::size_t data) { return Riff(Cat({Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", Bytes(data, 0))})); };
  const auto padded = [](std::size_t n) {
    Bytes b = OggStream(1, 1000, 3000);
    b.resize(b.size() + n, 0);
    return b;
  };
  const Row rows[] = {
      {"ogg, just under the limit", OggStream(1, 44100, uint64_t{44100} * 999999), 999999.0},
      {"ogg, at the limit", OggStream(1, 44100, uint64_t{44100} * 1000000), std::nullopt},
      {"ogg, granule 2^62 at 1 Hz", OggStream(1, 1, uint64_t{1} << 62), std::nullopt},
      {"wav, 1,000,001 bytes at 1 byte/s", wav(1000001), std::nullopt},
      {"wav, 999,999 bytes at 1 byte/s", wav(999999), 999999.0},
      {"ogg, 30,000 bytes after the last page", padded(30000), 3.0},
      {"ogg, 80,000 bytes after the last page", padded(80000), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto f = FormatOf(r.bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->durationSeconds, r.seconds);
  }
}

// Heads close together come in one window, a wider gap starts the next;
// Type reads only the bytes the type needs.
TEST(Inspector, WindowsMergeHeadsUpToTheGap) {
  PakBuilder b;
  b.Add("a", paktest::OggData(100, 1));
  // A gap of kMaxReadGap bytes after b's head, one more after c's.
  b.Add("b", paktest::PlainData(static_cast<std::size_t>(kMaxReadGap + kTypeProbeSize), 2));
  b.Add("c", paktest::WavData(static_cast<std::size_t>(kMaxReadGap + kTypeProbeSize + 1), 3));
  b.Add("d", paktest::PlainData(50, 4));
  const Archive a(b);
  Inspector in(a.dir.entries, a.dir.fileSize, Inspector::Depth::Type);
  const std::vector<ReadRequest> asks = in.PendingReads(10);
  const auto start = [&](std::size_t i) { return static_cast<uint64_t>(a.dir.entries[i].offset); };
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].range.start, start(0));
  EXPECT_EQ(asks[0].range.end, start(2) + kTypeProbeSize);
  EXPECT_EQ(asks[1].range.start, start(3));
  EXPECT_EQ(asks[1].range.end, start(3) + kTypeProbeSize);
  EXPECT_TRUE(in.PendingReads(10).empty()) << "asked again while outstanding";
  for (auto it = asks.rbegin(); it != asks.rend(); ++it) in.Feed(it->id, a.Bytes(it->range));
  ASSERT_TRUE(in.Done());
  const ContentType want[] = {ContentType::Ogg, ContentType::Data, ContentType::Wav, ContentType::Data};
  for (uint32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(in.Type(p), want[p]) << p;
    EXPECT_FALSE(in.Format(p)) << p;
  }
}

// Many entries of each kind, one whose data lies past the end of the file.
PakBuilder Mixed() {
  PakBuilder b;
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) b.Add("o" + std::to_string(i), OggStream(2, 8000, 8000 * (i + 1)));
    else if (i % 3 == 1) b.Add("w" + std::to_string(i), Riff(Cat({Chunk("fmt ", Fmt(1, 100, 8)), Chunk("data", Bytes(i * 10, 0))})));
    else b.Add("d" + std::to_string(i), paktest::PlainData(i * 300, i));
  }
  b.Add(paktest::EntrySpec{"outside", {}, {}, 1000, 0x7FFFFF00});
  return b;
}

// Feeding reads nothing outside the window's pieces: with every other
// byte scrambled the result is the same, also for entries only some
// positions ask about.
TEST(Inspector, FeedingReadsOnlyThePieces) {
  const Archive a(Mixed());
  const std::vector<uint32_t> some = {1, 3, 4, 9, 30, 59, 60};
  for (const Inspector::Depth depth : {Inspector::Depth::Type, Inspector::Depth::Format}) {
    Inspector clean(a.dir.entries, some, a.dir.fileSize, depth);
    FeedAll(clean, a);
    Inspector scrambled(a.dir.entries, some, a.dir.fileSize, depth);
    std::mt19937 rng(5);
    while (!scrambled.Done()) {
      const std::vector<ReadRequest> asks = scrambled.PendingReads(3);
      ASSERT_FALSE(asks.empty());
      for (const ReadRequest& r : asks) {
        Bytes window(static_cast<std::size_t>(r.range.end - r.range.start));
        for (unsigned char& c : window) c = static_cast<unsigned char>(rng());
        for (const ByteRange& piece : scrambled.Pieces(r.id)) {
          ASSERT_LE(r.range.start, piece.start);
          ASSERT_LE(piece.end, r.range.end);
          std::copy(a.file.begin() + piece.start, a.file.begin() + piece.end, window.begin() + (piece.start - r.range.start));
        }
        scrambled.Feed(r.id, window);
      }
    }
    for (uint32_t p = 0; p < a.dir.entries.size(); ++p) {
      const bool asked = std::count(some.begin(), some.end(), p) > 0;
      EXPECT_EQ(clean.TypeKnown(p), asked) << p;
      EXPECT_EQ(scrambled.TypeKnown(p), asked) << p;
      EXPECT_EQ(scrambled.Type(p), clean.Type(p)) << p;
      const auto f = scrambled.Format(p), g = clean.Format(p);
      ASSERT_EQ(f.has_value(), g.has_value()) << p;
      if (f) {
        EXPECT_EQ(f->durationSeconds, g->durationSeconds) << p;
      }
    }
    EXPECT_EQ(clean.Type(9), ContentType::Ogg);
    EXPECT_EQ(clean.Format(9).has_value(), depth == Inspector::Depth::Format);
  }
}

// A short window ends its entries early whose bytes it misses; a failed
// one fails its entries; the others are read in full; nothing is asked
// again.
TEST(Inspector, ShortAndFailedWindowsEndTheirEntries) {
  const Archive a(Mixed());
  Inspector whole(a.dir.entries, a.dir.fileSize, Inspector::Depth::Format);
  FeedAll(whole, a, 8, true);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "short");
    Inspector in(a.dir.entries, a.dir.fileSize, Inspector::Depth::Format);
    const std::vector<ReadRequest> first = in.PendingReads(1);
    ASSERT_EQ(first.size(), 1u);
    const uint64_t cut = 100;
    std::vector<uint32_t> failed;
    if (fail) {
      failed = in.FeedFailed(first[0].id);
      EXPECT_FALSE(failed.empty());
    } else {
      in.Feed(first[0].id, a.Bytes({first[0].range.start, first[0].range.start + cut}));
    }
    FeedAll(in, a, 8, true);
    std::size_t ended = 0;
    for (uint32_t p = 0; p < a.dir.entries.size(); ++p) {
      const bool bad = in.EndedEarly(p) || in.Failed(p);
      EXPECT_EQ(in.Failed(p), std::count(failed.begin(), failed.end(), p) > 0) << p;
      if (bad) {
        ++ended;
        const Entry& e = a.dir.entries[p];
        EXPECT_LT(static_cast<uint64_t>(e.offset), first[0].range.end) << p;
        if (!fail) {
          EXPECT_GT(static_cast<uint64_t>(e.offset) + kAudioHeadSize, first[0].range.start + cut) << p;
        }
        continue;
      }
      EXPECT_EQ(in.Type(p), whole.Type(p)) << p;
      EXPECT_EQ(in.Format(p).has_value(), whole.Format(p).has_value()) << p;
    }
    EXPECT_GT(ended, 0u);
    EXPECT_LT(ended, a.dir.entries.size());
    EXPECT_TRUE(in.PendingReads(8).empty());
  }
}

}  // namespace
}  // namespace libpak
