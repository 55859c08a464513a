// Tagged copies put together as a writer does (the pieces, then the rest
// of the entry, renumbered page by page where asked), and read back by a
// walk written here: Ogg pages checked against a CRC computed bit by bit,
// RIFF chunks with their pad bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpak/ogg.h"
#include "libpak/track_tags.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/pak_builder.h"

namespace {

using paktest::Bytes;

// Goes through std::string, so a literal passed here ends at its first NUL. The signatures below
// hold none.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lowest byte first, whatever the host's byte order: 0x5EED goes in as ED 5E 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Reads the same order Put32 writes; `at + 3` must lie within `b`. Each byte is widened to
// uint32_t before its shift, since a byte of 0x80 or more shifted by 24 as a signed int would not
// fit.
uint32_t Get32(const Bytes& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

using paktest::BitwiseOggCrc;

// ---- Ogg ----

// `packets` on pages of at most `perPage` lacing values from `sequence`
// on, as a muxer that starts a page every `perPage` segments lays them out.
Bytes Paged(const std::vector<Bytes>& packets, uint32_t serial, uint32_t* sequence, std::size_t perPage) {
  Bytes lacing, body;
  for (const Bytes& p : packets) {
    // A packet's lacing is one 255 for each full 255 bytes, then the remainder, which is written
    // even when it is 0 because a value below 255 is what ends a packet. 400 bytes give 255, 145;
    // 510 bytes give 255, 255, 0.
    lacing.insert(lacing.end(), p.size() / 255, 255);
    lacing.push_back(static_cast<unsigned char>(p.size() % 255));
    body.insert(body.end(), p.begin(), p.end());
  }
  Bytes out;
  std::size_t from = 0;
  // Pages are cut by lacing values, not by packets, so a packet may straddle pages and a page may
  // hold the end of one packet and the start of the next. `from` follows along in `body` by the
  // sum of the values used.
  for (std::size_t lace = 0; lace < lacing.size(); lace += perPage) {
    const std::size_t n = std::min(perPage, lacing.size() - lace);
    const Bytes l(lacing.begin() + static_cast<std::ptrdiff_t>(lace),
                  lacing.begin() + static_cast<std::ptrdiff_t>(lace + n));
    std::size_t size = 0;
    for (const unsigned char v : l) size += v;
    // A 255 just before this page means its packet is still open, so the page must be flagged as
    // carrying on with it.
    const bool continued = lace > 0 && lacing[lace - 1] == 255;
    // A page on which no packet finishes has no granule position to state and carries
    // kOggNoGranule; the other header pages carry 0.
    const bool ends = std::any_of(l.begin(), l.end(), [](unsigned char v) { return v < 255; });
    const Bytes b(body.begin() + static_cast<std::ptrdiff_t>(from),
                  body.begin() + static_cast<std::ptrdiff_t>(from + size));
    const Bytes page = paktest::RawOggPage(0, continued ? libpak::kOggContinued : 0, ends ? 0 : libpak::kOggNoGranule, serial,
                               (*sequence)++, l, b);
    out.insert(out.end(), page.begin(), page.end());
    from += size;
  }
  return out;
}

// Signature, vendor length and text, number of comments, each comment after its length, then a
// closing byte of 1. With {"TITLE=old"} that is 7 + 4 + 3 + 4 + 4 + 9 + 1 = 32 bytes, so a single
// lacing value; the page counts in the test cases rest on this.
Bytes CommentPacket(const std::vector<std::string>& comments) {
  Bytes b = Text("\x03vorbis");
  Put32(b, 3);
  b.insert(b.end(), {'e', 'n', 'c'});
  Put32(b, static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) {
    Put32(b, static_cast<uint32_t>(c.size()));
    b.insert(b.end(), c.begin(), c.end());
  }
  b.push_back(1);
  return b;
}

// Only the signature is real, the rest is filler to be compared byte for byte. `size` must be at
// least 7, the signature's length, or the subtraction wraps round.
Bytes SetupPacket(std::size_t size) {
  Bytes b = Text("\x05vorbis");
  const Bytes rest = paktest::Pattern(size - b.size(), 77);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

constexpr uint32_t kSerial = 0x5EED;

struct Stream {
  Bytes bytes;
  std::size_t headerEnd = 0;  // where the first audio page starts
  std::vector<Bytes> audioBodies;
};

// The identification page, the comment and setup packets on pages of
// `perPage` segments, then `audioPages` pages of one audio packet each.
Stream MakeStream(const std::vector<std::string>& comments, std::size_t setupSize, std::size_t perPage,
                  std::size_t audioPages = 3) {
  Stream s;
  // The identification page takes sequence 0. Paged advances this counter for each header page,
  // and the audio pages go on from where it stops.
  uint32_t sequence = 1;
  s.bytes = paktest::Cat({paktest::OggPage(0, kSerial, 0, paktest::VorbisId(2, 44100), libpak::kOggFirst),
                          Paged({CommentPacket(comments), SetupPacket(setupSize)}, kSerial, &sequence, perPage)});
  s.headerEnd = s.bytes.size();
  for (std::size_t i = 0; i < audioPages; ++i) {
    // Bodies of 300, 397 and 494 bytes for the usual three pages, so that a page swapped or cut at
    // the wrong place shows up as a different body.
    s.audioBodies.push_back(paktest::Pattern(300 + 97 * i, static_cast<uint32_t>(i)));
    const Bytes page = paktest::OggPage(1000 * (i + 1), kSerial, sequence++, s.audioBodies.back(),
                                        i + 1 == audioPages ? libpak::kOggLast : 0);
    s.bytes.insert(s.bytes.end(), page.begin(), page.end());
  }
  return s;
}

// The copy as a writer makes it from the pieces and the rest.
Bytes Assemble(const libpak::TaggedCopy& t, const Bytes& entry) {
  Bytes out;
  for (const libpak::Piece& p : t.pieces) {
    // Only copied ranges and new bytes are expected from the tagging calls; any other kind is
    // reported here.
    EXPECT_NE(p.kind, libpak::Piece::Kind::Replacement);
    if (p.kind == libpak::Piece::Kind::Bytes) {
      EXPECT_EQ(p.size, p.bytes.size());
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    } else {
      EXPECT_LE(p.from + p.size, entry.size());
      out.insert(out.end(), entry.begin() + static_cast<std::ptrdiff_t>(p.from),
                 entry.begin() + static_cast<std::ptrdiff_t>(p.from + p.size));
    }
  }
  std::vector<unsigned char> header;
  // From `rest` on, the entry is taken page by page while page numbers must shift. Each page gets
  // a new header, followed by its old body.
  for (std::size_t at = t.rest; at < entry.size();) {
    // The call is shown no more than the longest possible page header, so the new header has to
    // come out right, CRC included, without the whole body at hand. WalkPages later checks that
    // CRC over the full page.
    const std::size_t n = std::min(libpak::kOggMaxPageHeader, entry.size() - at);
    const std::size_t length =
        t.renumber == 0 ? 0 : libpak::RenumberOggPage(std::span(entry).subspan(at, n), t.serial, t.renumber, &header);
    // With nothing to renumber, as for a WAV, or where no page is recognised, the remainder is
    // copied as it stands and the loop ends.
    if (length == 0) {
      out.insert(out.end(), entry.begin() + static_cast<std::ptrdiff_t>(at), entry.end());
      break;
    }
    out.insert(out.end(), header.begin(), header.end());
    // The new header's size is also the offset of the old body, which holds because renumbering
    // changes values in the header and not its length.
    out.insert(out.end(), entry.begin() + static_cast<std::ptrdiff_t>(at + header.size()),
               entry.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

struct WalkedPage {
  uint32_t sequence;
  unsigned char flags;
  Bytes lacing, body;
};

// Every page of `b`, each checked: "OggS", its length within `b`, its CRC
// against the bit-by-bit one and libpak's reader agreeing.
std::vector<WalkedPage> WalkPages(const Bytes& b) {
  std::vector<WalkedPage> pages;
  for (std::size_t at = 0; at < b.size();) {
    EXPECT_TRUE(std::equal(b.begin() + static_cast<std::ptrdiff_t>(at),
                           b.begin() + static_cast<std::ptrdiff_t>(at + 4), "OggS"))
        << "a page at byte " << at;
    // Byte 26 counts the lacing values, which start at byte 27, and their sum is the body's
    // length. An identification page is 27 + 1 + 30 = 58 bytes.
    const std::size_t segments = b[at + 26];
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += b[at + 27 + i];
    // Without a length that fits there is no next page to find, so the walk reports the failure
    // and returns the pages it has so far.
    if (at + length > b.size()) {
      ADD_FAILURE() << "the page at byte " << at << " runs past the end";
      break;
    }
    Bytes page(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
    const uint32_t stored = Get32(page, 22);
    // An Ogg CRC is computed with its own four bytes set to zero, so the stored value has to be
    // read before they are cleared in this copy.
    std::fill(page.begin() + 22, page.begin() + 26, 0);
    EXPECT_EQ(stored, BitwiseOggCrc(page)) << "the CRC of the page at byte " << at;
    libpak::OggPage p;
    EXPECT_EQ(libpak::ReadOggPage(b, at, &p), libpak::OggRead::Ok) << "libpak reads the page at byte " << at;
    pages.push_back({Get32(page, 18), page[5], Bytes(page.begin() + 27, page.begin() + 27 + segments),
                     Bytes(page.begin() + 27 + static_cast<std::ptrdiff_t>(segments), page.end())});
    at += length;
  }
  return pages;
}

// The packets the pages carry, joined across pages.
std::vector<Bytes> Packets(const std::vector<WalkedPage>& pages) {
  std::vector<Bytes> packets;
  // Lives outside the page loop, so a packet left unfinished on one page goes on growing on the
  // next. One still open after the last page is not returned, and the packet count then comes out
  // short.
  Bytes open;
  for (const WalkedPage& p : pages) {
    std::size_t from = 0;
    for (const unsigned char lace : p.lacing) {
      open.insert(open.end(), p.body.begin() + static_cast<std::ptrdiff_t>(from),
                  p.body.begin() + static_cast<std::ptrdiff_t>(from + lace));
      from += lace;
      // A value below 255 closes the packet, 0 included: 255, 0 is one packet of 255 bytes.
      if (lace < 255) {
        packets.push_back(std::move(open));
        // A moved-from vector has no specified content, so it is cleared before the next packet is
        // gathered.
        open.clear();
      }
    }
  }
  return packets;
}

// Artist and date are not set here. The tests rely on this: an ARTIST comment already in a file
// has to survive tagging with kTags.
const libpak::TrackTags kTags = [] {
  libpak::TrackTags t;
  t.title = "New title";
  t.album = "The album";
  t.number = 4;
  t.total = 12;
  return t;
}();

TEST(TagOggVorbis, HeaderPagesLaidOutAgainAndLaterPagesRenumbered) {
  const std::string longTitle = "TITLE=" + std::string(900, 't');
  struct Case {
    const char* what;
    std::vector<std::string> comments;
    std::size_t setupSize, perPage;
    libpak::TrackTags tags;
    int64_t renumber;           // pages the header gains
    std::size_t headerPages;    // after the identification page
  };
  libpak::TrackTags longTags = kTags;
  longTags.title = std::string(600, 'n');
  // The old layout sets the page counts. In the six-page case the comment packet is 947 bytes, 4
  // lacing values, and the setup packet adds 2, at one value a page. The new packets need 3
  // values, too few for six pages, so one page is expected and 1 - 6 = -5. In the last case 1 +
  // 254 values fill a page exactly; the 600-character title makes the comment packet 716 bytes, 3
  // values, and 257 no longer fit.
  for (const Case& c : {
           Case{"one page, one page again", {"TITLE=old", "ARTIST=someone"}, 400, 255, kTags, 0, 1},
           Case{"three pages, the same count again", {"TITLE=old"}, 400, 1, kTags, 0, 3},
           Case{"two pages of a few segments each, two again", {"TITLE=old"}, 600, 2, kTags, 0, 2},
           Case{"a long old title on six pages, one page now", {longTitle, "ARTIST=someone"}, 400, 1, kTags, -5, 1},
           Case{"a full page, two pages now", {"TITLE=old"}, 253 * 255 + 10, 255, longTags, 1, 2},
       }) {
    SCOPED_TRACE(c.what);
    const Stream s = MakeStream(c.comments, c.setupSize, c.perPage);
    const libpak::TaggedCopy t = libpak::TagOggVorbis(s.bytes, s.bytes.size(), c.tags);
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.needHead, 0u);
    EXPECT_EQ(t.renumber, c.renumber);
    EXPECT_EQ(t.serial, kSerial);
    EXPECT_EQ(t.rest, s.headerEnd);
    // The identification page is copied, the header pages are new bytes.
    ASSERT_EQ(t.pieces.size(), 2u);
    EXPECT_EQ(t.pieces[0].kind, libpak::Piece::Kind::Old);
    EXPECT_EQ(t.pieces[0].from, 0u);
    EXPECT_EQ(t.pieces[1].kind, libpak::Piece::Kind::Bytes);

    const Bytes out = Assemble(t, s.bytes);
    const std::vector<WalkedPage> pages = WalkPages(out);
    ASSERT_EQ(pages.size(), 1 + c.headerPages + s.audioBodies.size());
    // Numbers must run from 0 without a gap across the new header pages and the renumbered audio
    // pages. A wrong `renumber` shows at the first audio page.
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].sequence, i) << "page " << i;
    EXPECT_EQ(pages.back().flags, libpak::kOggLast);
    for (std::size_t i = 0; i < s.audioBodies.size(); ++i)
      EXPECT_EQ(pages[1 + c.headerPages + i].body, s.audioBodies[i]) << "audio page " << i;
    // The same packets but the comments, and those as asked.
    const std::vector<Bytes> before = Packets(WalkPages(s.bytes)), after = Packets(pages);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]) << "the setup packet";
    const std::optional<libpak::VorbisComments> got = libpak::ParseVorbisComments(after[1]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->vendor, "enc");
    // Order counts: comments that were kept come first, then the new ones. The old TITLE must be
    // gone, while ARTIST stays because the tags name no artist.
    std::vector<std::string> want;
    if (std::find(c.comments.begin(), c.comments.end(), "ARTIST=someone") != c.comments.end())
      want.push_back("ARTIST=someone");
    // The total is expected under two names, and a disc number of 1 although the tags set none.
    // The literals are wrapped in std::string because a braced list in a range-for needs one
    // element type.
    for (const std::string& v : {"TITLE=" + c.tags.title, std::string("ALBUM=The album"), std::string("TRACKNUMBER=4"),
                                 std::string("TRACKTOTAL=12"), std::string("TOTALTRACKS=12"),
                                 std::string("DISCNUMBER=1")})
      want.push_back(v);
    EXPECT_EQ(got->comments, want);
  }
}

TEST(TagOggVorbis, AShortHeadAsksForMoreUntilTheHeadersAreIn) {
  // Headers of about 100 KiB: longer than the first head asked for.
  const Stream s = MakeStream({"TITLE=old"}, 100000, 255);
  const libpak::TaggedCopy whole = libpak::TagOggVorbis(s.bytes, s.bytes.size(), kTags);
  ASSERT_EQ(whole.error, "");
  const std::size_t idPage = 58;  // 27 + 1 lacing value + 30
  // Cuts at the edges of the parsing: nothing, inside the first page header, before its lacing
  // value, one byte short of the page, exactly after it, within the next page's lacing table, at
  // the first head size, and one byte short of the headers' end.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{27}, idPage - 1, idPage, idPage + 30,
                                libpak::kTagHeadSize, s.headerEnd - 1}) {
    SCOPED_TRACE("the first " + std::to_string(cut) + " bytes");
    std::size_t head = cut, asks = 0;
    libpak::TaggedCopy t = libpak::TagOggVorbis(std::span(s.bytes).first(head), s.bytes.size(), kTags);
    // Plays the caller: reads as far as asked and tries again from the start. The limit of 10
    // keeps the test finite should the requests stop growing.
    while (t.needHead != 0 && asks < 10) {
      EXPECT_EQ(t.error, "");
      EXPECT_TRUE(t.pieces.empty());
      EXPECT_GT(t.needHead, head) << "asks for more than it has";
      EXPECT_LE(t.needHead, s.bytes.size());
      head = t.needHead;
      ++asks;
      t = libpak::TagOggVorbis(std::span(s.bytes).first(head), s.bytes.size(), kTags);
    }
    EXPECT_GE(asks, 1u);
    EXPECT_EQ(t.error, "");
    // How the head arrived must not matter: the copy equals the one made with the whole entry in
    // hand.
    EXPECT_EQ(Assemble(t, s.bytes), Assemble(whole, s.bytes));
  }
  // The entry itself ends inside its headers.
  const Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.headerEnd - 100));
  // The head is the entire entry here, so there is nothing more to ask for and the call must
  // report an error instead.
  EXPECT_EQ(libpak::TagOggVorbis(cut, cut.size(), kTags).error, "the Vorbis headers end early");
  // Headers past the most any head may hold.
  const Stream huge = MakeStream({"TITLE=old"}, libpak::kTagHeadLimit + 10, 255, 1);
  const libpak::TaggedCopy t =
      libpak::TagOggVorbis(std::span(huge.bytes).first(libpak::kTagHeadLimit), huge.bytes.size(), kTags);
  EXPECT_EQ(t.needHead, 0u);
  EXPECT_EQ(t.error, "the Vorbis headers are longer than 4 MiB");
}

// ---- WAV ----

struct WalkedChunk {
  std::string id;
  Bytes body;
  // Lets whole chunk lists be compared with one EXPECT_EQ, order included.
  bool operator==(const WalkedChunk&) const = default;
};

// The RIFF's chunks, its size and every pad byte checked.
std::vector<WalkedChunk> WalkChunks(const Bytes& b) {
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4, "RIFF"));
  // The RIFF size leaves out the first eight bytes, the "RIFF" and the size itself.
  EXPECT_EQ(Get32(b, 4), b.size() - 8) << "the RIFF size";
  EXPECT_TRUE(std::equal(b.begin() + 8, b.begin() + 12, "WAVE"));
  std::vector<WalkedChunk> chunks;
  for (std::size_t at = 12; at < b.size();) {
    const uint32_t size = Get32(b, at + 4);
    if (at + 8 + size > b.size()) {
      ADD_FAILURE() << "the chunk at byte " << at << " runs past the end";
      break;
    }
    chunks.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                                  b.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                      Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 8),
                            b.begin() + static_cast<std::ptrdiff_t>(at + 8 + size))});
    at += 8 + size;
    // Chunks start at even offsets, and the pad byte is not counted in the chunk's size: 5 bytes
    // of samples take 8 + 5 + 1 = 14. A missing pad byte is reported, and `at` then passes the
    // end, which stops the loop.
    if (size % 2) {
      EXPECT_LT(at, b.size()) << "the pad byte of " << chunks.back().id;
      if (at < b.size()) {
        EXPECT_EQ(b[at], 0) << "the pad byte of " << chunks.back().id;
      }
      ++at;
    }
  }
  return chunks;
}

// Each text ends with a NUL that its chunk size counts, so "old" is a field of 4 bytes.
Bytes Info(const std::vector<std::pair<const char*, std::string>>& fields) {
  Bytes b = Text("INFO");
  for (const auto& [id, text] : fields) {
    Bytes v = Text(text);
    v.push_back(0);
    const Bytes c = paktest::Chunk(id, v);
    b.insert(b.end(), c.begin(), c.end());
  }
  return b;
}

TEST(TagWav, ChunksBeforeTheSamplesKeptAndTheTagsInTheirPlace) {
  const Bytes fmt = paktest::Fmt(1, 22050, 16);
  const Bytes samples = paktest::Pattern(5, 8);  // odd: the data chunk has a pad byte
  const WalkedChunk fmtChunk{"fmt ", fmt}, dataChunk{"data", samples};
  const WalkedChunk junk{"junk", Text("odd")}, bext{"bext", Text("b")};
  const WalkedChunk adtl{"LIST", Text("adtlsome")};
  libpak::TrackTags withArtist = kTags;
  withArtist.artist = "Somebody";
  withArtist.date = "1999";
  libpak::TrackTags snowman = kTags;
  snowman.title = "na\xC3\xAFve \xE2\x98\x83";  // "naïve ☃": ï is in Windows-1252, ☃ is not
  struct Case {
    const char* what;
    std::vector<WalkedChunk> in;
    libpak::TrackTags tags;
    std::vector<WalkedChunk> out;  // without the id3 chunk, checked apart
  };
  // Builds the LIST/INFO chunk a case expects: kept fields first, then ours in a fixed order, with
  // the track number under both ITRK and IPRT. Artist and date appear only when set. The title is
  // passed apart from the tags because the bytes stored may differ from the UTF-8 asked for.
  const auto ours = [](const libpak::TrackTags& t, std::vector<std::pair<const char*, std::string>> kept,
                       std::string title) {
    kept.insert(kept.end(), {{"INAM", title}, {"IPRD", t.album}, {"ITRK", std::to_string(t.number)},
                             {"IPRT", std::to_string(t.number)}});
    if (!t.artist.empty()) kept.emplace_back("IART", t.artist);
    if (!t.date.empty()) kept.emplace_back("ICRD", t.date);
    return WalkedChunk{"LIST", Info(kept)};
  };
  // Wherever an old INFO list or id3 chunk stood, the new ones go just before the data chunk.
  // Other chunks keep their order, including a LIST of another type, which must not be taken for
  // the INFO one.
  for (const Case& c : {
           Case{"no LIST", {fmtChunk, dataChunk}, kTags, {fmtChunk, ours(kTags, {}, "New title"), dataChunk}},
           Case{"a LIST/INFO: other fields kept, ours replaced",
                {fmtChunk, {"LIST", Info({{"ICMT", "keep me"}, {"INAM", "old"}, {"ITRK", "9"}})}, dataChunk},
                kTags,
                {fmtChunk, ours(kTags, {{"ICMT", "keep me"}}, "New title"), dataChunk}},
           Case{"an artist and a date replace the old ones",
                {fmtChunk, {"LIST", Info({{"IART", "old artist"}, {"ICRD", "1980"}, {"ISFT", "tool"}})}, dataChunk},
                withArtist,
                {fmtChunk, ours(withArtist, {{"ISFT", "tool"}}, "New title"), dataChunk}},
           Case{"odd-sized chunks, a LIST that is not INFO, an old id3 chunk",
                {fmtChunk, junk, adtl, {"id3 ", Text("ID3 old tag")}, bext, dataChunk},
                kTags,
                {fmtChunk, junk, adtl, bext, ours(kTags, {}, "New title"), dataChunk}},
           Case{"a title beyond Windows-1252", {fmtChunk, dataChunk}, snowman,
                {fmtChunk, ours(snowman, {}, "na\xEFve ?"), dataChunk}},
       }) {
    SCOPED_TRACE(c.what);
    Bytes chunks;
    for (const WalkedChunk& w : c.in) {
      const Bytes b = paktest::Chunk(w.id.c_str(), w.body);
      chunks.insert(chunks.end(), b.begin(), b.end());
    }
    const Bytes wav = paktest::Riff(chunks);
    const libpak::TaggedCopy t = libpak::TagWav(wav, wav.size(), c.tags);
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.needHead, 0u);
    EXPECT_EQ(t.renumber, 0);
    // The samples are not among the new bytes: they come from `rest`.
    for (const libpak::Piece& p : t.pieces)
      if (p.kind == libpak::Piece::Kind::Bytes) {
        EXPECT_LT(p.bytes.size(), 600u);
      }
    // `rest` points at the data chunk's own header, 8 + 5 + 1 = 14 bytes before the end, so
    // header, samples and pad byte are all copied from the entry.
    EXPECT_EQ(t.rest, wav.size() - 8 - samples.size() - 1);

    const Bytes out = Assemble(t, wav);
    std::vector<WalkedChunk> got = WalkChunks(out);
    const auto id3 = std::find_if(got.begin(), got.end(), [](const WalkedChunk& w) { return w.id == "id3 "; });
    ASSERT_NE(id3, got.end());
    // The data chunk is last, so index size - 2 is the place right before it. This has to be
    // checked before the erase below shortens the list.
    EXPECT_EQ(id3 - got.begin(), static_cast<std::ptrdiff_t>(got.size()) - 2) << "the id3 chunk just before data";
    EXPECT_TRUE(id3->body.size() > 10 && std::equal(id3->body.begin(), id3->body.begin() + 4, "ID3\x03"));
    got.erase(id3);
    EXPECT_EQ(got, c.out);
    // Read back as UTF-8, the stored byte EF becomes C3 AF again, while the snowman was already
    // replaced by "?" and stays lost.
    EXPECT_EQ(libpak::WavInfoTitle(out), c.tags.title == snowman.title ? "na\xC3\xAFve ?" : c.tags.title);
  }
}

TEST(TagWav, AShortHeadAsksForMore) {
  const Bytes big = paktest::Pattern(100001, 3);  // an odd chunk longer than the first head
  const Bytes wav = paktest::Riff(paktest::Cat({paktest::Chunk("fmt ", paktest::Fmt(2, 44100, 16)),
                                                paktest::Chunk("junk", big), paktest::Chunk("data", Bytes(40, 1))}));
  const libpak::TaggedCopy whole = libpak::TagWav(wav, wav.size(), kTags);
  ASSERT_EQ(whole.error, "");
  // 12 ends right after "WAVE", 19 is one byte short of the first chunk's header and 20 just
  // completes it; 1000 stops inside the long junk chunk.
  for (const std::size_t cut : {0u, 12u, 19u, 20u, 44u, 1000u}) {
    SCOPED_TRACE("the first " + std::to_string(cut) + " bytes");
    const libpak::TaggedCopy t = libpak::TagWav(std::span(wav).first(cut), wav.size(), kTags);
    // With fewer than 12 bytes the RIFF and WAVE marks cannot be seen, and the call refuses the
    // head outright. This differs from the Ogg side, which asks for more even when given nothing.
    if (cut < 12) {
      EXPECT_EQ(t.error, "not a WAV file");
      continue;
    }
    std::size_t head = cut, asks = 0;
    libpak::TaggedCopy again = t;
    while (again.needHead != 0 && asks < 10) {
      EXPECT_EQ(again.error, "");
      EXPECT_GT(again.needHead, head) << "asks for more than it has";
      head = again.needHead;
      ++asks;
      again = libpak::TagWav(std::span(wav).first(head), wav.size(), kTags);
    }
    EXPECT_GE(asks, 1u);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(Assemble(again, wav), Assemble(whole, wav));
  }
  // 48 is the data chunk's 8-byte header and its 40 bytes of samples. The entry size shrinks with
  // the head, so the chunks truly run out and the result is an error, not a request for more.
  EXPECT_EQ(libpak::TagWav(std::span(wav).first(wav.size() - 48), wav.size() - 48, kTags).error, "no data chunk");
}

}  // namespace
