#include "libpak/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libpak/pak_format.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/pakx_fixtures.h"

namespace libpak {
namespace {

using pakxtest::Bytes;

using paktest::Cat;
using paktest::Chunk;
using paktest::Fmt;
using paktest::OggPage;
using paktest::Riff;
using paktest::VorbisId;

TEST(DetectType, MagicBytes) {
  EXPECT_EQ(DetectType(pakxtest::Str("OggS")), ContentType::Ogg);
  EXPECT_EQ(DetectType(pakxtest::Str("RIFF\0\0\0\0WAVE")), ContentType::Data);  // Str stops at the zero
  EXPECT_EQ(DetectType(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}), ContentType::Wav);
  EXPECT_EQ(DetectType(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}), ContentType::Data);
  EXPECT_EQ(DetectType(pakxtest::Str("RIFF")), ContentType::Data);
  EXPECT_EQ(DetectType(pakxtest::Str("oggs")), ContentType::Data);
  EXPECT_EQ(DetectType(pakxtest::Str("Ogg")), ContentType::Data);
  EXPECT_EQ(DetectType({}), ContentType::Data);
}

TEST(OggVorbis, LastGranuleSkipsOtherStreamsBadPagesAndMinusOne) {
  const Bytes good = OggPage(1000, 5, 3, Bytes(20, 1));
  Bytes corrupt = OggPage(9999, 5, 4, Bytes(20, 2));
  corrupt.back() ^= 1;  // CRC no longer matches
  const Bytes noEnd = OggPage(~uint64_t{0}, 5, 5, Bytes(20, 3));
  const Bytes other = OggPage(7777, 6, 0, Bytes(20, 4));
  const Bytes tail = Cat({pakxtest::Str("garbage"), good, corrupt, noEnd, other, pakxtest::Str("OggS")});
  EXPECT_EQ(OggLastGranule(tail, 5), 1000u);
  EXPECT_EQ(OggLastGranule(tail, 6), 7777u);
  EXPECT_EQ(OggLastGranule(tail, 9), std::nullopt);
  // Cut inside the last page: that page does not count.
  EXPECT_EQ(OggLastGranule(Bytes(good.begin(), good.end() - 1), 5), std::nullopt);
}

TEST(OggVorbis, NotVorbisOrBroken) {
  uint32_t serial = 0;
  Bytes opus = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  opus.resize(30);
  EXPECT_FALSE(OggVorbisHeader(OggPage(0, 1, 0, opus), &serial));
  EXPECT_FALSE(OggVorbisHeader(OggPage(0, 1, 0, VorbisId(0, 44100)), &serial));
  EXPECT_FALSE(OggVorbisHeader(OggPage(0, 1, 0, VorbisId(2, 0)), &serial));
  const Bytes page = OggPage(0, 42, 0, VorbisId(1, 22050));
  ASSERT_TRUE(OggVorbisHeader(page, &serial));
  EXPECT_EQ(serial, 42u);
  // Every cut of the header is refused without reading past it; each cut
  // is a buffer of its own, so that ASan sees a read past its end.
  for (std::size_t n = 0; n < page.size(); ++n) {
    const Bytes cut(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(OggVorbisHeader(cut, &serial)) << n;
  }
}

TEST(Wav, FmtAndDataChunks) {
  // 0.5 s of 16-bit stereo at 8000 Hz, after an odd-sized LIST chunk.
  const Bytes wav = Riff(Cat({Chunk("LIST", Bytes(5, 'x')), Chunk("fmt ", Fmt(2, 8000, 16)),
                              Chunk("data", Bytes(16000, 0))}));
  const auto f = WavFormat(wav, wav.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 2u);
  EXPECT_EQ(f->sampleRate, 8000u);
  ASSERT_TRUE(f->durationSeconds);
  EXPECT_DOUBLE_EQ(*f->durationSeconds, 0.5);
}

TEST(Wav, DataSizeCappedByTheEntry) {
  // Declares 1 s of mono 8-bit at 1000 Hz, holds 250 bytes of it.
  Bytes wav = Riff(Cat({Chunk("fmt ", Fmt(1, 1000, 8)), Chunk("data", Bytes(250, 0), 1000)}));
  const auto f = WavFormat(wav, wav.size());
  ASSERT_TRUE(f && f->durationSeconds);
  EXPECT_DOUBLE_EQ(*f->durationSeconds, 0.25);
}

TEST(Wav, NoFmtOrCutShort) {
  const Bytes noFmt = Riff(Chunk("data", Bytes(100, 0)));
  EXPECT_FALSE(WavFormat(noFmt, noFmt.size()));
  const Bytes wav = Riff(Cat({Chunk("fmt ", Fmt(2, 8000, 16)), Chunk("data", Bytes(10, 0))}));
  for (std::size_t n = 0; n < 12 + 8 + 16; ++n) EXPECT_FALSE(WavFormat({wav.data(), n}, n)) << n;
  // fmt complete, data header missing: format without duration.
  const auto partial = WavFormat({wav.data(), 36}, 36);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->durationSeconds);
}

// One rule for every length shown: to the millisecond, halves up, then to
// whole seconds from those milliseconds, halves up. Each figure agrees with
// the others, even where the second rounding alone would differ.
TEST(Length, MillisecondsThenWholeSecondsHalvesUp) {
  struct Case {
    double seconds;
    uint64_t ms;
    const char* text;
    uint64_t whole;
    const char* clock;
  };
  const Case cases[] = {
      {0, 0, "0.000", 0, "0:00"},
      {0.4999, 500, "0.500", 1, "0:01"},               // shown as 0.500, so 0:01
      {0.4998639455782313, 500, "0.500", 1, "0:01"},   // 11025 Hz stereo 16-bit, 22044 bytes
      {0.4994, 499, "0.499", 0, "0:00"},
      {0.0625, 63, "0.063", 0, "0:00"},                // exactly 62.5 ms: up, not to even
      {0.0005, 1, "0.001", 0, "0:00"},                 // the double lies just above 0.5 ms
      {std::nextafter(0.0625, 0.0), 62, "0.062", 0, "0:00"},
      {1.2, 1200, "1.200", 1, "0:01"},                 // 1.19999999999999995559...
      {2.5, 2500, "2.500", 3, "0:03"},
      {59.5, 59500, "59.500", 60, "1:00"},
      {3599.4996, 3599500, "3599.500", 3600, "1:00:00"},
      {3725.0, 3725000, "3725.000", 3725, "1:02:05"},
      {999999, 999999000, "999999.000", 999999, "277:46:39"},
      {1e-300, 0, "0.000", 0, "0:00"},
      {-1, 0, "0.000", 0, "0:00"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "0.000", 0, "0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LengthMilliseconds(c.seconds), c.ms);
    EXPECT_EQ(LengthSecondsText(c.seconds), c.text);
    EXPECT_EQ(LengthWholeSeconds(c.seconds), c.whole);
    EXPECT_EQ(LengthClockText(c.seconds), c.clock);
  }
}

}  // namespace
}  // namespace libpak
