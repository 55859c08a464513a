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

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "\x03vorbis", vendor, count, comments, framing: with lengths as given.
Bytes Packet(uint32_t vendorLength, const std::string& vendor, uint32_t count,
             const std::vector<std::pair<uint32_t, std::string>>& comments) {
  Bytes b = Text("\x03vorbis");
  Put32(b, vendorLength);
  b.insert(b.end(), vendor.begin(), vendor.end());
  Put32(b, count);
  for (const auto& [length, text] : comments) {
    Put32(b, length);
    b.insert(b.end(), text.begin(), text.end());
  }
  b.push_back(1);
  return b;
}

TEST(VorbisComments, HostilePacketsAreRefusedWithinTheirBytes) {
  struct Case {
    const char* what;
    Bytes packet;
    bool read;
  };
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
  ASSERT_TRUE(good);
  EXPECT_EQ(good->vendor, "enc");
  EXPECT_THAT(good->comments, ::testing::ElementsAre("A=b c", "TITLE=Foo"));
}

// A page of stream `serial` with `segments` lacing values of `lace` bytes.
Bytes Page(uint32_t serial, uint32_t sequence, std::size_t segments, unsigned char lace, uint32_t seed) {
  return paktest::RawOggPage(0, 0, 0x7766554433221100, serial, sequence, Bytes(segments, lace),
                             paktest::Pattern(segments * lace, seed));
}

TEST(RenumberOggPage, MovesTheSequenceNumberAndTheCrcWithoutTheBody) {
  struct Case {
    std::size_t segments;
    unsigned char lace;
    int64_t renumber;
  };
  for (const Case c : {Case{1, 1, 1}, Case{17, 200, -1}, Case{255, 255, 3}, Case{0, 0, 5}, Case{40, 7, -7}}) {
    SCOPED_TRACE(std::to_string(c.segments) + " segments, renumber " + std::to_string(c.renumber));
    const Bytes page = Page(0xABCD, 1000, c.segments, c.lace, static_cast<uint32_t>(c.segments));
    std::vector<unsigned char> header;
    const std::size_t length = libpak::RenumberOggPage(
        std::span(page).first(std::min(page.size(), libpak::kOggMaxPageHeader)), 0xABCD, c.renumber, &header);
    ASSERT_EQ(length, page.size());
    ASSERT_EQ(header.size(), 27 + c.segments);
    Bytes expected = Page(0xABCD, static_cast<uint32_t>(1000 + c.renumber), c.segments, c.lace,
                          static_cast<uint32_t>(c.segments));
    Bytes got = header;
    got.insert(got.end(), page.begin() + static_cast<std::ptrdiff_t>(header.size()), page.end());
    EXPECT_EQ(got, expected);
    // Another stream's page is left as it is.
    EXPECT_EQ(libpak::RenumberOggPage(page, 0x1234, c.renumber, &header), page.size());
    EXPECT_TRUE(header.empty());
  }
  std::vector<unsigned char> header;
  EXPECT_EQ(libpak::RenumberOggPage(Text("OggT and more bytes than a header needs"), 0, 1, &header), 0u);
  EXPECT_EQ(libpak::RenumberOggPage(Text("OggS"), 0, 1, &header), 0u);
}

}  // namespace
