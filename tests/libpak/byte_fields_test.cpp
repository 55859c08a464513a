// bytes.h, the CRCs, Ogg pages and RIFF chunks, against bytes written out
// here by hand and CRCs computed here bit by bit from the polynomial.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpak/bytes.h"
#include "libpak/crc32.h"
#include "libpak/ogg.h"
#include "libpak/riff.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/pak_builder.h"

namespace {

using paktest::Bytes;

// The parameter is a std::string, so a plain literal passed here ends at its first zero byte. Lit
// is for literals with zeros inside.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A literal's bytes, zeros included.
template <std::size_t N>
Bytes Lit(const char (&s)[N]) {
  // N counts the literal's closing zero, which N - 1 leaves out.
  return Bytes(s, s + N - 1);
}

using paktest::BitwiseOggCrc;

TEST(Bytes, ReadsBothOrdersOfEveryWidth) {
  const unsigned char b[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  struct Case {
    const char* what;
    uint64_t got, want;
  };
  // Every result is widened to 64 bits so that one table holds all widths. The signed read goes
  // through int64_t on both sides to keep its sign: bytes 89 AB CD EF are 0xEFCDAB89, or
  // -0x10325477, and a reading without the sign would lack the upper 32 one bits.
  for (const Case& c : {
           Case{"u16 le", libpak::ReadU16LE(b), 0x2301},
           Case{"u32 le", libpak::ReadU32LE(b), 0x67452301},
           Case{"u64 le", libpak::ReadU64LE(b), 0xEFCDAB8967452301},
           Case{"u16 be", libpak::ReadU16BE(b), 0x0123},
           Case{"u32 be", libpak::ReadU32BE(b), 0x01234567},
           Case{"u32 le, high bit", libpak::ReadU32LE(b + 4), 0xEFCDAB89},
           Case{"i32 le, negative", static_cast<uint64_t>(static_cast<int64_t>(libpak::ReadI32LE(b + 4))),
                static_cast<uint64_t>(int64_t{-0x10325477})},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST(Bytes, WritesAndAppendsTheBytesItReads) {
  struct Case {
    const char* what;
    Bytes got, want;
  };
  // The writer gets a pointer to the second byte of n + 2, so a write one byte too far at either
  // end changes an 0xEE that the expected bytes still show.
  const auto written = [](auto write, std::size_t n) {
    Bytes b(n + 2, 0xEE);  // a guard byte each side
    write(b.data() + 1);
    return b;
  };
  // All three calls go to the same vector, so the expected bytes also show that each one adds at
  // the end and keeps what was there. The text adds its two letters and no closing zero.
  std::vector<unsigned char> vec;
  libpak::AppendU16LE(vec, 0xBEEF);
  libpak::AppendU32BE(vec, 0x01020304);
  libpak::AppendText(vec, "ab");
  std::string str;
  libpak::AppendU64LE(str, 0x0807060504030201);
  libpak::AppendU32LE(str, 0xA1B2C3D4);
  for (const Case& c : {
           Case{"u16 le", written([](unsigned char* p) { libpak::WriteU16LE(p, 0x1234); }, 2), {0xEE, 0x34, 0x12, 0xEE}},
           Case{"u32 le", written([](unsigned char* p) { libpak::WriteU32LE(p, 0xDEADBEEF); }, 4),
                {0xEE, 0xEF, 0xBE, 0xAD, 0xDE, 0xEE}},
           Case{"u32 be", written([](unsigned char* p) { libpak::WriteU32BE(p, 0xDEADBEEF); }, 4),
                {0xEE, 0xDE, 0xAD, 0xBE, 0xEF, 0xEE}},
           Case{"u64 le", written([](unsigned char* p) { libpak::WriteU64LE(p, 0x1122334455667788); }, 8),
                {0xEE, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xEE}},
           Case{"appended to bytes", vec, {0xEF, 0xBE, 1, 2, 3, 4, 'a', 'b'}},
           Case{"appended to a string", Bytes(str.begin(), str.end()), {1, 2, 3, 4, 5, 6, 7, 8, 0xD4, 0xC3, 0xB2, 0xA1}},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST(Bytes, TagsMatchOnlyWhereTheBytesHoldThemWhole) {
  // Twelve bytes of a longer buffer: what lies past them is no match.
  const Bytes buffer = Lit("RIFF\x04\0\0\0WAVExx");
  // The view ends right after "WAVE" while the buffer goes on with "xx". "AVEx" at 9 would
  // therefore match if HasTag looked one byte past the view.
  const std::span<const unsigned char> b = std::span(buffer).first(12);
  struct Case {
    std::size_t at;
    const char* tag;
    bool want;
  };
  // An empty tag matches at 12, the very end, but not at 13. The start at 100 covers an offset far
  // past the end, where an unsigned size minus offset would wrap to a huge number.
  for (const Case& c : {Case{0, "RIFF", true}, Case{8, "WAVE", true}, Case{8, "WAV", true}, Case{9, "AVE", true},
                        Case{9, "AVEx", false}, Case{10, "VEx", false}, Case{12, "", true}, Case{13, "", false}, Case{0, "riff", false},
                        Case{100, "W", false}, Case{11, "EE", false}}) {
    EXPECT_EQ(libpak::HasTag(b, c.at, c.tag), c.want) << c.tag << " at " << c.at;
  }
}

TEST(OggCrc, IsThePolynomialsAndCarriesPastZeros) {
  EXPECT_EQ(libpak::OggCrc(Text("123456789")), 0x89A1897Fu);  // CRC-32/POSIX's check value, not inverted
  for (const std::size_t size : {0u, 1u, 7u, 8u, 255u, 4096u}) {
    const Bytes message = paktest::Pattern(size, static_cast<uint32_t>(size) + 3);
    const uint32_t crc = libpak::OggCrc(message);
    EXPECT_EQ(crc, BitwiseOggCrc(message)) << size;
    // In two parts, the second going on from the first.
    EXPECT_EQ(libpak::OggCrc(std::span(message).subspan(size / 2), libpak::OggCrc(std::span(message).first(size / 2))),
              crc);
    // OggCrcAppendZeros gets just the CRC and a count, yet must equal the CRC of a message that
    // really has the zeros behind it. For the empty message the CRC is 0 and stays 0 however many
    // zeros follow.
    for (const uint64_t zeros : {0u, 1u, 4u, 27u, 1000u, 65307u}) {
      Bytes padded = message;
      padded.resize(size + zeros, 0);
      EXPECT_EQ(libpak::OggCrcAppendZeros(crc, zeros), BitwiseOggCrc(padded)) << size << " + " << zeros << " zeros";
    }
  }
}

TEST(Crc32, CombineMatchesTheWholeAtEveryCut) {
  const Bytes data = paktest::Pattern(3000, 11);
  const uint32_t whole = libpak::Crc32(0, data);
  EXPECT_EQ(libpak::Crc32(0, Text("123456789")), 0xCBF43926u);
  // Both parts start from 0 here, unlike the Ogg test above where the second goes on from the
  // first. Combining therefore needs the second part's length: a cut at 1499 passes 1501. Cuts at
  // 0 and 3000 leave one part empty.
  for (const std::size_t cut : {0u, 1u, 8u, 1499u, 2999u, 3000u}) {
    const uint32_t a = libpak::Crc32(0, std::span(data).first(cut));
    const uint32_t b = libpak::Crc32(0, std::span(data).subspan(cut));
    EXPECT_EQ(libpak::Crc32Combine(a, b, data.size() - cut), whole) << cut;
  }
}

// A page written byte by byte by the test support: fields, lacing, body, CRC.
Bytes HandPage(unsigned char version, unsigned char flags, uint64_t granule, uint32_t serial, uint32_t sequence,
               const Bytes& lacing, const Bytes& body) {
  return paktest::RawOggPage(version, flags, granule, serial, sequence, lacing, body);
}

TEST(OggPage, ReadsFieldsAndTellsShortFromBad) {
  // The body is as long as the lacing values' sum, 255 + 40 + 0 + 7 = 302 bytes, and the header is
  // 27 fixed bytes plus 4 lacing values, 31.
  const Bytes lacing = {255, 40, 0, 7};
  const Bytes good = HandPage(0, libpak::kOggFirst, 0x0102030405060708, 0xCAFEF00D, 77, lacing,
                              paktest::Pattern(255 + 40 + 7, 5));
  libpak::OggPage p;
  ASSERT_EQ(libpak::ReadOggPage(good, 0, &p), libpak::OggRead::Ok);
  EXPECT_EQ(p.length, good.size());
  EXPECT_EQ(p.segments, 4u);
  EXPECT_EQ(p.HeaderSize(), 31u);
  EXPECT_EQ(p.flags, libpak::kOggFirst);
  EXPECT_EQ(p.granule, 0x0102030405060708u);
  EXPECT_EQ(p.serial, 0xCAFEF00Du);
  EXPECT_EQ(p.sequence, 77u);
  // A page's CRC covers the whole page with its own field, bytes 22 to 25, taken as zeros.
  // OggPageCrc below is given the page with that field filled in and must come to the same value.
  EXPECT_EQ(p.crc, BitwiseOggCrc(paktest::Cat({Bytes(good.begin(), good.begin() + 22), Bytes(4, 0),
                                                Bytes(good.begin() + 26, good.end())})));
  EXPECT_EQ(libpak::OggPageCrc(good), p.crc);

  const auto with = [&](std::size_t at, unsigned char v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes version1 = HandPage(1, 0, 0, 1, 2, lacing, paktest::Pattern(302, 5));
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t at;
    // What ReadOggPage and ReadOggPageHeader must each return. The header read ends with the
    // lacing values, so a cut body or a wrong CRC is still Ok to it; the page read needs the whole
    // body and a matching CRC.
    libpak::OggRead page, header;
  };
  using R = libpak::OggRead;
  const Bytes before = Text("xyz");
  for (const Case& c : {
           Case{"whole", good, 0, R::Ok, R::Ok},
           Case{"after other bytes", paktest::Cat({before, good}), 3, R::Ok, R::Ok},
           Case{"nothing", {}, 0, R::Short, R::Short},
           Case{"past the end", good, good.size() + 5, R::Short, R::Short},
           Case{"cut in the fixed header", Bytes(good.begin(), good.begin() + 26), 0, R::Short, R::Short},
           Case{"cut in the lacing values", Bytes(good.begin(), good.begin() + 29), 0, R::Short, R::Short},
           Case{"cut in the body", Bytes(good.begin(), good.end() - 1), 0, R::Short, R::Ok},
           Case{"OggT", with(3, 'T'), 0, R::Bad, R::Bad},
           Case{"a body byte flipped", with(40, good[40] ^ 1), 0, R::Bad, R::Ok},
           Case{"the CRC flipped", with(23, good[23] ^ 0x80), 0, R::Bad, R::Ok},
           Case{"version 1", version1, 0, R::Bad, R::Ok},
           // Another version is no page even before its lacing values are there.
           Case{"version 1, cut in the lacing values", Bytes(version1.begin(), version1.begin() + 28), 0, R::Bad,
                R::Short},
       }) {
    SCOPED_TRACE(c.what);
    libpak::OggPage q;
    EXPECT_EQ(libpak::ReadOggPage(c.bytes, c.at, &q), c.page);
    EXPECT_EQ(libpak::ReadOggPageHeader(c.bytes, c.at, &q), c.header);
  }
}

TEST(OggPage, WrittenPagesAreTheBytesAWriterByHandMakes) {
  struct Case {
    libpak::OggPageFields fields;
    Bytes lacing;
  };
  for (const Case& c : {Case{{0, 0, 1, 0}, {}}, Case{{libpak::kOggFirst, 0, 0x1234, 0}, {30}},
                        Case{{libpak::kOggContinued | libpak::kOggLast, libpak::kOggNoGranule, 9, 12345}, {255, 255, 3}},
                        Case{{0, 48000, 0xFFFFFFFF, 0xFFFFFFFF}, Bytes(255, 1)}}) {
    std::size_t size = 0;
    // The body has to match the lacing values: {255, 255, 3} needs 513 bytes, and no values at all
    // need an empty body.
    for (const unsigned char l : c.lacing) size += l;
    const Bytes body = paktest::Pattern(size, static_cast<uint32_t>(size));
    Bytes out = Text("before");
    libpak::AppendOggPage(out, c.fields, c.lacing, body);
    // The page goes behind the six bytes of "before", which must stay as they are and must not
    // enter the page's CRC. That is also why the read below starts at 6.
    EXPECT_EQ(out, paktest::Cat({Text("before"), HandPage(0, c.fields.flags, c.fields.granule, c.fields.serial,
                                                          c.fields.sequence, c.lacing, body)}))
        << c.lacing.size() << " lacing values";
    libpak::OggPage p;
    EXPECT_EQ(libpak::ReadOggPage(out, 6, &p), libpak::OggRead::Ok);
  }
}

TEST(OggPageGatherer, GivesThePagesWholeWhateverTheBlocks) {
  const Bytes a = paktest::OggPage(0, 5, 0, paktest::VorbisId(2, 44100), libpak::kOggFirst);
  const Bytes b = paktest::OggPage(10, 5, 1, paktest::Pattern(700, 1));
  // With no lacing values and no body, this page is complete at its 27th byte, the end of the
  // fixed header.
  const Bytes c = HandPage(0, libpak::kOggLast, 20, 5, 2, {}, {});  // no segments
  const Bytes stream = paktest::Cat({a, b, c});
  // Blocks of 27 and 28 bytes end at the fixed header's last byte and one past it; blocks of 1
  // split every field.
  for (const std::size_t block : {1u, 2u, 7u, 27u, 28u, 100u, 4096u}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    libpak::OggPageGatherer g;
    std::vector<Bytes> pages;
    std::vector<uint64_t> starts;
    for (std::size_t at = 0; at < stream.size(); at += block) {
      std::span<const unsigned char> part = std::span(stream).subspan(at, std::min(block, stream.size() - at));
      while (!part.empty()) {
        // Feed returns how many bytes it took, which can be fewer than it was given because it
        // stops at the end of a page. The rest of the block is offered again after Next.
        part = part.subspan(g.Feed(part));
        // A gatherer that has met a non-page takes 0 bytes from then on, so without this check the
        // loop would never end.
        ASSERT_FALSE(g.NotAPage());
        if (!g.Whole()) continue;
        // The bytes are copied out before Next, which drops the current page and moves At to the
        // start of the following one.
        pages.emplace_back(g.Page().begin(), g.Page().end());
        starts.push_back(g.At());
        g.Next();
      }
    }
    EXPECT_EQ(pages, (std::vector<Bytes>{a, b, c}));
    // At counts from the start of the whole stream, not of the block, so the starts are the same
    // for every block size.
    EXPECT_EQ(starts, (std::vector<uint64_t>{0, a.size(), a.size() + b.size()}));
    EXPECT_TRUE(g.Page().empty());
    EXPECT_EQ(g.At(), stream.size());
  }
  // Bytes that are no page stop it at 27 bytes, where they started.
  libpak::OggPageGatherer g;
  const Bytes junk = paktest::Cat({a, Text(std::string(100, 'j'))});
  std::span<const unsigned char> rest = junk;
  // Feed stops at the end of page a although 100 more bytes are waiting, which leaves rest at the
  // first 'j'.
  rest = rest.subspan(g.Feed(rest));
  ASSERT_TRUE(g.Whole());
  g.Next();
  EXPECT_EQ(g.Feed(rest), 27u);
  EXPECT_TRUE(g.NotAPage());
  EXPECT_FALSE(g.Whole());
  // The position stays where the junk begins, not 27 bytes further on where it was recognised.
  EXPECT_EQ(g.At(), a.size());
  EXPECT_EQ(g.Feed(rest.subspan(27)), 0u);
}

TEST(Riff, WalksChunksWithTheirPadBytes) {
  const Bytes wav = paktest::Riff(paktest::Cat({paktest::Chunk("fmt ", paktest::Fmt(2, 44100, 16)),
                                                paktest::Chunk("junk", Text("odd")), paktest::Chunk("data", Bytes(6, 9))}));
  ASSERT_TRUE(libpak::IsRiffWave(wav));
  EXPECT_FALSE(libpak::IsRiffWave(Lit("RIFF\0\0\0\0WAVX")));
  EXPECT_FALSE(libpak::IsRiffWave(Lit("RIFF\0\0\0\0WAV")));
  struct Seen {
    std::string id;
    uint64_t at, size, end;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Each chunk's End is where the next header is looked for, and the walk stops when no full
  // header is left there.
  for (auto c = libpak::RiffChunkAt(wav, libpak::kRiffHeaderSize); c; c = libpak::RiffChunkAt(wav, c->End()))
    seen.push_back({std::string(c->id), c->at, c->size, c->End()});
  // The size leaves out the pad byte, while End includes it: "junk" at 36 has 8 header bytes and 3
  // of data, which makes 47, padded to 48.
  EXPECT_EQ(seen, (std::vector<Seen>{{"fmt ", 12, 16, 36}, {"junk", 36, 3, 48}, {"data", 48, 6, 62}}));
  EXPECT_EQ(seen.back().end, wav.size());
  // A header cut short is no chunk; a size past the end still reads.
  EXPECT_FALSE(libpak::RiffChunkAt(wav, wav.size() - 7));
  // Seven bytes, as in the check above, are one too few for a chunk's 8-byte header; here the
  // offset itself lies beyond the buffer.
  EXPECT_FALSE(libpak::RiffChunkAt(wav, wav.size() + 100));
  // The declared size is even, so no pad byte is added, and End is 0x100000006. Cut to 32 bits it
  // would be 6, and a walk going on from End could go backwards.
  const Bytes huge = paktest::Chunk("LIST", {}, 0xFFFFFFFF - 1);
  const auto c = libpak::RiffChunkAt(huge, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->End(), uint64_t{8} + 0xFFFFFFFEu);  // no wrap in 32 bits
}

TEST(Riff, WrittenChunksAreTheBytesAWriterByHandMakes) {
  for (const std::size_t size : {0u, 1u, 2u, 15u}) {
    const Bytes data = paktest::Pattern(size, 4);
    Bytes out = Text("x");
    libpak::AppendRiffChunk(out, "INAM", data);
    EXPECT_EQ(out, paktest::Cat({Text("x"), paktest::Chunk("INAM", data)})) << size;
    // The pad depends on the data's own size, not on where the chunk starts. After the one byte
    // "x", 15 bytes of data give 1 + 8 + 15 + 1 = 25, and an empty chunk gives 9.
    EXPECT_EQ(out.size() % 2, 1u) << "an odd size gets its pad byte";
  }
}

}  // namespace
