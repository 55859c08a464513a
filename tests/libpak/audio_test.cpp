#include "libpak/audio.h"

#include <gtest/gtest.h>

#include "libpak/pak_format.h"
#include "tests/support/pakx_fixtures.h"

namespace pakx {
namespace {

using pakxtest::Bytes;

// One Ogg page holding `body` as one packet, with a correct CRC.
Bytes OggPage(uint64_t granule, uint32_t serial, uint32_t sequence, const Bytes& body, unsigned char flags = 0) {
  Bytes p = {'O', 'g', 'g', 'S', 0, flags};
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<unsigned char>(granule >> (8 * i)));
  p.resize(27);
  pak::WriteU32LE(&p[14], serial);
  pak::WriteU32LE(&p[18], sequence);
  std::size_t left = body.size();
  std::vector<unsigned char> lacing;
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  lacing.push_back(static_cast<unsigned char>(left));
  p[26] = static_cast<unsigned char>(lacing.size());
  p.insert(p.end(), lacing.begin(), lacing.end());
  p.insert(p.end(), body.begin(), body.end());
  uint32_t crc = 0;
  for (const unsigned char c : p) {
    crc ^= uint32_t{c} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  pak::WriteU32LE(&p[22], crc);
  return p;
}

Bytes VorbisId(unsigned char channels, uint32_t rate) {
  Bytes b = {0x01, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, channels};
  b.resize(30);
  pak::WriteU32LE(&b[12], rate);
  b[28] = 0xB8;
  b[29] = 0x01;
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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

TEST(OggVorbis, ChannelsRateAndDurationFromTheLastPage) {
  const Bytes stream = Cat({OggPage(0, 77, 0, VorbisId(2, 44100), 0x02), OggPage(0, 77, 1, Bytes(300, 0x55)),
                            OggPage(44100 * 3, 77, 2, Bytes(50, 0x66)), OggPage(44100 * 5 / 2 * 2, 77, 3, Bytes(40, 1), 0x04)});
  const auto f = ReadAudioFormat(stream, stream, stream.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 2u);
  EXPECT_EQ(f->sampleRate, 44100u);
  ASSERT_TRUE(f->durationSeconds);
  EXPECT_DOUBLE_EQ(*f->durationSeconds, 5.0);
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

Bytes Chunk(const char* id, const Bytes& body, uint32_t declared = 0xFFFFFFFF) {
  Bytes c(id, id + 4);
  c.resize(8);
  pak::WriteU32LE(&c[4], declared == 0xFFFFFFFF ? static_cast<uint32_t>(body.size()) : declared);
  c.insert(c.end(), body.begin(), body.end());
  if (body.size() & 1) c.push_back(0);
  return c;
}

Bytes Fmt(uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes f(16);
  f[0] = 1;  // PCM
  f[2] = static_cast<unsigned char>(channels);
  pak::WriteU32LE(&f[4], rate);
  const uint32_t align = channels * bits / 8;
  pak::WriteU32LE(&f[8], rate * align);
  f[12] = static_cast<unsigned char>(align);
  f[14] = static_cast<unsigned char>(bits);
  return f;
}

Bytes Riff(const Bytes& chunks) {
  Bytes r = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  pak::WriteU32LE(&r[4], static_cast<uint32_t>(chunks.size() + 4));
  r.insert(r.end(), chunks.begin(), chunks.end());
  return r;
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

// A granule position or data size no real track has: the duration is
// unknown, not a number that breaks the listing's columns.
TEST(Durations, BeyondAnyTrackAreUnknown) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::optional<double> seconds;
  };
  const auto ogg = [](uint32_t rate, uint64_t granule) {
    return Cat({OggPage(0, 9, 0, VorbisId(1, rate), 0x02), OggPage(granule, 9, 1, Bytes(10, 1), 0x04)});
  };
  const Row rows[] = {
      {"ogg, just under the limit", ogg(44100, uint64_t{44100} * 999999), 999999.0},
      {"ogg, at the limit", ogg(44100, uint64_t{44100} * 1000000), std::nullopt},
      {"ogg, granule 2^62 at 1 Hz", ogg(1, uint64_t{1} << 62), std::nullopt},
      {"wav, 1,000,001 bytes at 1 byte/s", Riff(Cat({Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", Bytes(1000001, 0))})),
       std::nullopt},
      {"wav, 999,999 bytes at 1 byte/s", Riff(Cat({Chunk("fmt ", Fmt(1, 1, 8)), Chunk("data", Bytes(999999, 0))})),
       999999.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto f = ReadAudioFormat({r.bytes.data(), std::min<std::size_t>(r.bytes.size(), kAudioHeadSize)}, r.bytes,
                                   r.bytes.size());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->durationSeconds, r.seconds);
  }
}

}  // namespace
}  // namespace pakx
