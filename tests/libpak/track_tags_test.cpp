// The tag readers on hostile comment packets, and the page renumbering
// against a CRC computed here bit by bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpak/track_tags.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/pak_builder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the value lowest byte first, the order of the lengths and the count in a Vorbis comment
// packet: 5000000 (0x4C4B40) becomes 40 4B 4C 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "\x03vorbis", vendor, count, comments, framing: with lengths as given.
Bytes Packet(uint32_t vendorLength, const std::string& vendor, uint32_t count,
             const std::vector<std::pair<uint32_t, std::string>>& comments) {
  Bytes b = Text("\x03vorbis");
  // The declared length is independent of the bytes that follow, so a case can claim 0xFFFFFFF0
  // bytes of vendor and supply three.
  Put32(b, vendorLength);
  b.insert(b.end(), vendor.begin(), vendor.end());
  Put32(b, count);
  for (const auto& [length, text] : comments) {
    Put32(b, length);
    b.insert(b.end(), text.begin(), text.end());
  }
  // The framing byte, whose lowest bit must be set, ends a whole packet.
  b.push_back(1);
  return b;
}

TEST(VorbisComments, HostilePacketsAreRefusedWithinTheirBytes) {
  struct Case {
    const char* what;
    Bytes packet;
    bool read;
  };
  // Each refused packet breaks one rule. The 0xFFFFFFF0 vendor length stands in a packet of 19
  // bytes, the count of 5000000 is backed by one comment, and the cut packet holds one of the
  // count's four bytes. The empty vendor with no comments must still be read.
  const std::vector<Case> cases = {
      {"a good packet", Packet(3, "enc", 2, {{5, "A=b c"}, {9, "TITLE=Foo"}}), true},
      {"no comments", Packet(0, "", 0, {}), true},
      {"vendor length past the packet", Packet(0xFFFFFFF0u, "enc", 0, {}), false},
      {"a comment length past the packet", Packet(3, "enc", 1, {{1000, "A=b"}}), false},
      {"millions of comments in a few bytes", Packet(3, "enc", 5000000, {{3, "A=b"}}), false},
      {"the count cut off", Bytes{0x03, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1}, false},
      {"not a comment packet", Text("\x05vorbis...."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<libpak::VorbisComments> got = libpak::ParseVorbisComments(c.packet);
    EXPECT_EQ(got.has_value(), c.read);
  }
  const auto good = libpak::ParseVorbisComments(cases[0].packet);
  // Stops the test here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(good);
  EXPECT_EQ(good->vendor, "enc");
  EXPECT_THAT(good->comments, ::testing::ElementsAre("A=b c", "TITLE=Foo"));
}

// A page of stream `serial` with `segments` lacing values of `lace` bytes.
Bytes Page(uint32_t serial, uint32_t sequence, std::size_t segments, unsigned char lace, uint32_t seed) {
  // The body is segments * lace bytes, so that it agrees with the lacing values: 17 segments of
  // 200 give 3400 bytes after a header of 27 + 17 = 44.
  return paktest::RawOggPage(0, 0, 0x7766554433221100, serial, sequence, Bytes(segments, lace),
                             paktest::Pattern(segments * lace, seed));
}

TEST(RenumberOggPage, MovesTheSequenceNumberAndTheCrcWithoutTheBody) {
  struct Case {
    std::size_t segments;
    unsigned char lace;
    int64_t renumber;
  };
  // The sizes run from a page without segments, 27 bytes in all, to 255 segments of 255 bytes, the
  // most a page can hold (27 + 255 + 65025 bytes). The numbers move both up and down.
  for (const Case c : {Case{1, 1, 1}, Case{17, 200, -1}, Case{255, 255, 3}, Case{0, 0, 5}, Case{40, 7, -7}}) {
    SCOPED_TRACE(std::to_string(c.segments) + " segments, renumber " + std::to_string(c.renumber));
    const Bytes page = Page(0xABCD, 1000, c.segments, c.lace, static_cast<uint32_t>(c.segments));
    std::vector<unsigned char> header;
    // Only the front of the page is passed, yet the length returned must be that of the whole
    // page, which the lacing values give. The min is needed because first() may not reach past a
    // short page.
    const std::size_t length = libpak::RenumberOggPage(
        std::span(page).first(std::min(page.size(), libpak::kOggMaxPageHeader)), 0xABCD, c.renumber, &header);
    ASSERT_EQ(length, page.size());
    ASSERT_EQ(header.size(), 27 + c.segments);
    // The same page built afresh with the new number: a renumber of 3 gives 1003, one of -7 gives
    // 993. The seed is unchanged, so the two bodies agree and any difference lies in the header.
    Bytes expected = Page(0xABCD, static_cast<uint32_t>(1000 + c.renumber), c.segments, c.lace,
                          static_cast<uint32_t>(c.segments));
    Bytes got = header;
    // The new header joined to the old body must equal the fresh page byte for byte, which holds
    // only if the checksum was brought up to date too.
    got.insert(got.end(), page.begin() + static_cast<std::ptrdiff_t>(header.size()), page.end());
    EXPECT_EQ(got, expected);
    // Another stream's page is left as it is.
    EXPECT_EQ(libpak::RenumberOggPage(page, 0x1234, c.renumber, &header), page.size());
    // The header was filled by the call before, so this also shows that a page of another stream
    // clears it rather than leaving stale bytes.
    EXPECT_TRUE(header.empty());
  }
  std::vector<unsigned char> header;
  // A length of 0 means no page: first for a wrong fourth letter with bytes enough, then for the
  // right four letters with nothing after them.
  EXPECT_EQ(libpak::RenumberOggPage(Text("OggT and more bytes than a header needs"), 0, 1, &header), 0u);
  EXPECT_EQ(libpak::RenumberOggPage(Text("OggS"), 0, 1, &header), 0u);
}

// zip's CRC-32 bit by bit (reflected 0xEDB88320), for the PNG headers.
uint32_t BitCrc(const Bytes& b) {
  // The register starts as all ones and is inverted at the end, as this CRC requires. Without
  // either step the PNG headers made here would carry a wrong checksum.
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : b) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Writes the low `bytes` bytes of the value, highest first, and drops the rest: 300 in two bytes
// becomes 01 2C.
void PutBE(Bytes& b, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A PNG's signature and IHDR (its CRC right unless `badCrc`), then filler.
Bytes Png(uint32_t width, uint32_t height, unsigned char depth, unsigned char colour, bool badCrc = false) {
  Bytes b = Text("\x89PNG\r\n\x1A\n");
  PutBE(b, 13, 4);
  // The chunk is built apart because its CRC covers the type and the 13 bytes of fields, but not
  // the length written before it.
  Bytes chunk = Text("IHDR");
  PutBE(chunk, width, 4);
  PutBE(chunk, height, 4);
  chunk.insert(chunk.end(), {depth, colour, 0, 0, 0});
  b.insert(b.end(), chunk.begin(), chunk.end());
  // Flipping one bit of the sum is enough to make it wrong while every field stays valid.
  PutBE(b, BitCrc(chunk) ^ (badCrc ? 1u : 0u), 4);
  b.resize(b.size() + 40, 0x5A);
  return b;
}

// A JPEG: its start, the segments given, then a scan.
Bytes Jpeg(const std::vector<Bytes>& segments) {
  Bytes b = {0xFF, 0xD8};
  for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
  // The scan header's length of 8 counts its own two bytes, as in every JPEG segment with a
  // length. A search for the frame header has to end here, as image data follows.
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0});
  b.resize(b.size() + 64, 0x5A);
  return b;
}
const Bytes kJfif = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
// A baseline frame header: 8 bits, `height` x `width`, `components`.
Bytes Frame(unsigned char marker, uint32_t height, uint32_t width, unsigned char components) {
  Bytes b = {0xFF, marker};
  // Eight bytes are fixed (length 2, precision 1, height 2, width 2, component count 1) and each
  // component adds three, so three components give 17.
  PutBE(b, 8 + 3u * components, 2);
  b.push_back(8);
  // Height goes before width, the reverse of PNG: Frame(0xC0, 2, 4, 3) is 4 wide and 2 high.
  PutBE(b, height, 2);
  PutBE(b, width, 2);
  b.push_back(components);
  for (unsigned char c = 1; c <= components; ++c) b.insert(b.end(), {c, 0x11, 0});
  return b;
}

// The cover's rule, shared by `pakx soundtrack --cover` and the page: what
// each image is, or why it is none in the words both show after its name.
TEST(ReadPicture, TellsTheImageOrWhyItIsNone) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string mime;  // "" for a refusal
    uint32_t width, height, depth;
    std::string why;
  };
  const Bytes damagedLength = [] {
    Bytes b = Png(4, 2, 8, 2);
    // Byte 11 is the last of the length field, after the 8 signature bytes. The CRC does not cover
    // it and stays right, so the length alone must cause the refusal.
    b[11] = 14;
    return b;
  }();
  Bytes cut = Png(4, 2, 8, 2);
  // The IHDR chunk ends at byte 33 with its CRC, so 30 bytes keep all the fields and one byte of
  // the checksum.
  cut.resize(30);
  // The depth expected is bits per pixel: 3 x 8 for RGB, 2 x 16 for grey with alpha, and 24 for a
  // palette image whatever the size of its indexes. The width 0x80000000 is one more than PNG's
  // limit of 2^31 - 1.
  const std::vector<Case> cases = {
      {"an RGB PNG", Png(640, 480, 8, 2), "image/png", 640, 480, 24, ""},
      {"a 16-bit grey and alpha PNG", Png(3, 5, 16, 4), "image/png", 3, 5, 32, ""},
      {"a palette PNG", Png(7, 1, 4, 3), "image/png", 7, 1, 24, ""},
      {"a PNG whose IHDR's CRC is wrong", Png(4, 2, 8, 2, true), "", 0, 0, 0,
       "is not a PNG image: its header (IHDR) is missing or damaged"},
      {"a PNG whose IHDR says another length", damagedLength, "", 0, 0, 0,
       "is not a PNG image: its header (IHDR) is missing or damaged"},
      {"a PNG cut within its IHDR", cut, "", 0, 0, 0,
       "is not a PNG image: its header (IHDR) is missing or damaged"},
      {"a PNG of no pixels", Png(0, 2, 8, 2), "", 0, 0, 0, "is not a PNG image: it says it is 0 by 2 pixels"},
      {"a PNG wider than PNG allows", Png(0x80000000u, 2, 8, 2), "", 0, 0, 0,
       "is not a PNG image: it says it is 2147483648 by 2 pixels"},
      {"a baseline JPEG", Jpeg({kJfif, Frame(0xC0, 2, 4, 3)}), "image/jpeg", 4, 2, 24, ""},
      {"a progressive grey JPEG after fill bytes", Jpeg({kJfif, {0xFF, 0xFF}, Frame(0xC2, 300, 200, 1)}), "image/jpeg",
       200, 300, 8, ""},
      {"a JPEG whose Huffman table comes first", Jpeg({{0xFF, 0xC4, 0x00, 0x03, 0}, Frame(0xC1, 9, 8, 3)}),
       "image/jpeg", 8, 9, 24, ""},
      {"a JPEG without a frame header", Jpeg({kJfif}), "", 0, 0, 0,
       "is not a JPEG image: no frame header (SOF) before its data"},
      {"a JPEG frame of no width", Jpeg({kJfif, Frame(0xC0, 2, 0, 3)}), "", 0, 0, 0,
       "is not a JPEG image: no frame header (SOF) before its data"},
      {"a JPEG frame of five components", Jpeg({kJfif, Frame(0xC0, 2, 4, 5)}), "", 0, 0, 0,
       "is not a JPEG image: no frame header (SOF) before its data"},
      {"a GIF", Text("GIF89a\x01\x00\x01\x00"), "", 0, 0, 0, "is not a JPEG or PNG image"},
      {"nothing", {}, "", 0, 0, 0, "is not a JPEG or PNG image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why = "untouched";
    const std::optional<libpak::Picture> p = libpak::ReadPicture(c.bytes, &why);
    if (c.mime.empty()) {
      EXPECT_FALSE(p.has_value());
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << why;
    // A picture that is read must leave the caller's reason alone.
    EXPECT_EQ(why, "untouched");
    EXPECT_EQ(p->mime, c.mime);
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_EQ(p->depth, c.depth);
    EXPECT_EQ(p->data, c.bytes);
    EXPECT_EQ(libpak::CoverFileName(*p), c.mime == "image/png" ? "cover.png" : "cover.jpg");
  }
  // The limit itself is allowed and gives an empty text; one byte more is a problem.
  EXPECT_EQ(libpak::CoverSizeProblem(16u << 20), "");
  EXPECT_EQ(libpak::CoverSizeProblem((16u << 20) + 1),
            "is 16777217 bytes; a cover may be at most 16 MiB (16777216 bytes)");
}

// A rendered track keeps none of its loop tags, in any of the forms a
// player loops by (LOOP_START/LOOP_END stayed in rendered FLAC), and every
// other comment of its own.
TEST(TaggedComments, ARenderedTrackDropsLoopTagsOfEveryForm) {
  // Mixed case tests that names match without regard to it. LOOPS and LOOP_STARTED only resemble
  // loop tags, so matching by prefix would wrongly drop them.
  const std::vector<std::string> own = {"LOOPSTART=10", "looplength=5", "LoopEnd=15", "LOOP_START=10", "loop_end=15",
                                        "LOOPS=2", "LOOP_STARTED=x", "ARTIST=Them"};
  libpak::TrackTags tags;
  tags.title = "T";
  tags.album = "A";
  tags.number = 1;
  tags.total = 1;
  tags.dropLoop = true;
  const std::vector<std::string> dropped = libpak::TaggedComments(own, tags);
  EXPECT_THAT(dropped, ::testing::IsSupersetOf({"LOOPS=2", "LOOP_STARTED=x", "ARTIST=Them"}));
  for (const char* gone : {"LOOPSTART=10", "looplength=5", "LoopEnd=15", "LOOP_START=10", "loop_end=15"})
    EXPECT_THAT(dropped, ::testing::Not(::testing::Contains(std::string(gone))));
  // With the flag off, the same call must keep all eight comments, loop tags included.
  tags.dropLoop = false;
  EXPECT_THAT(libpak::TaggedComments(own, tags), ::testing::IsSupersetOf(own));
}

}  // namespace
