// The replacement pre-flight as a table of real files (made by oggenc,
// opusenc, flac and sox: tests/fixtures/audio/make) and of the damage done
// to them here: cut, chained, multiplexed, a wrong CRC. Each case names the
// entry it replaces and what must be said; every case is also fed in pieces
// of every size the readers use and must come out the same.
#include "libpak/preflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "libpak/pak_format.h"

namespace libpak {
namespace {

using Bytes = std::vector<unsigned char>;

// The map is a local static, built on the first call, because the table below already asks for
// fixture sizes while its rows are being made. It therefore does not depend on the order in which
// globals are initialised.
const std::map<std::string, Bytes>& Fixtures() {
  static const std::map<std::string, Bytes> files = {
#include "audio_fixtures.inc"
  };
  return files;
}
// Returns a copy, so a case may cut or alter it without touching the next one. A name that is not
// in the map throws.
Bytes Fixture(const std::string& name) { return Fixtures().at(name); }

// The pages of an Ogg file, as they are.
std::vector<Bytes> Pages(const Bytes& ogg) {
  // Expects whole pages from the first byte on. A page is a 27-byte header whose last byte counts
  // the lacing values, then those values, then a body as long as their sum. The first page of the
  // good file has one lacing value of 30: 27 + 1 + 30 = 58 bytes.
  std::vector<Bytes> pages;
  // Fewer than 27 bytes cannot hold a page header, so a shorter rest ends the walk.
  for (std::size_t at = 0; at + 27 <= ogg.size();) {
    std::size_t n = 27 + ogg[at + 26];
    for (std::size_t i = 0; i < ogg[at + 26]; ++i) n += ogg[at + 27 + i];
    pages.emplace_back(ogg.begin() + at, ogg.begin() + at + n);
    at += n;
  }
  return pages;
}
// Undoes Pages: joining unaltered pages gives the same file back, so a case changes just what it
// does to the pages in between.
Bytes Join(const std::vector<Bytes>& pages) {
  Bytes out;
  for (const Bytes& p : pages) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The CRC sits at bytes 22 to 25 and covers the whole page, with its own field counted as zero.
// Call this after the last change to a page, or the page is refused for its CRC and not for the
// damage the case is about.
void Reseal(Bytes& page) { libpak::WriteU32LE(&page[22], OggPageCrc(page)); }

// One page holding `body` as one packet.
Bytes OggPage(uint32_t serial, uint32_t sequence, unsigned char flags, const Bytes& body) {
  Bytes p = {'O', 'g', 'g', 'S', 0, flags};
  // Growing to 27 bytes zero-fills the rest of the header: granule position, CRC and segment
  // count. The fields that matter are set below.
  p.resize(27);
  libpak::WriteU32LE(&p[14], serial);
  libpak::WriteU32LE(&p[18], sequence);
  std::size_t left = body.size();
  Bytes lacing;
  // A packet is cut into lacing values of 255 and ends with one below 255. 80 bytes give the
  // single value 80; 255 bytes give 255 and then 0, without which the packet would run on into the
  // next page. The count has to fit one byte, so a body can have at most 65024 bytes.
  for (; left >= 255; left -= 255) lacing.push_back(255);
  lacing.push_back(static_cast<unsigned char>(left));
  p[26] = static_cast<unsigned char>(lacing.size());
  p.insert(p.end(), lacing.begin(), lacing.end());
  p.insert(p.end(), body.begin(), body.end());
  // Comes last, since the CRC covers the header, the lacing values and the body.
  Reseal(p);
  return p;
}
Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }

// The duration of 1.0 is not compared: the 1 GiB WAV further down lasts far longer than a second
// and is accepted without a mismatch.
const PreflightTarget kOgg44Stereo{ContentType::Ogg, AudioFormat{2, 44100, 1.0}};
// The kind of the entry is known but not its format, so a sample rate or channel count cannot
// mismatch.
const PreflightTarget kOggUnknown{ContentType::Ogg, std::nullopt};
const PreflightTarget kWav44Stereo{ContentType::Wav, AudioFormat{2, 44100, 1.0}};
const PreflightTarget kWav22Mono{ContentType::Wav, AudioFormat{1, 22050, 1.0}};
const PreflightTarget kData{ContentType::Data, std::nullopt};

// A refusal is final, while mismatches can be overridden by forcing. A row therefore has either
// one refusal text or a list of mismatches, which may be empty.
struct PreflightCase {
  const char* what;
  std::string file;
  // A function, so the damaged bytes are made when the case runs and not while the table is
  // registered.
  std::function<Bytes()> bytes;
  PreflightTarget target;
  std::string refusal;                  // "" or the one refusal
  std::vector<std::string> mismatches = {};  // every one, in order
  // 0 channels means the row says nothing about the format, and the format check is skipped.
  uint32_t channels = 0, rate = 0;      // of the file, when accepted
};
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.what; }

class Preflights : public ::testing::TestWithParam<PreflightCase> {};

// The whole file is judged in one go first; that result is then the reference for feeding the same
// bytes in pieces.
TEST_P(Preflights, Verdict) {
  const PreflightCase& c = GetParam();
  const Bytes bytes = c.bytes();
  const PreflightResult r = PreflightBytes(c.file, c.target, bytes);
  if (c.refusal.empty()) {
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(r.refusals.empty()) << r.refusals.front();
  } else {
    // Must stop the test on failure, because the next line reads the first refusal.
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_EQ(r.refusals[0], c.refusal);
    EXPECT_FALSE(r.Accepted(true)) << "a file that is not what it claims is never forced";
  }
  EXPECT_EQ(r.mismatches, c.mismatches);
  // Without forcing, a single mismatch is enough to turn a file down; with it, only a refusal
  // does.
  EXPECT_EQ(r.Accepted(false), c.refusal.empty() && c.mismatches.empty());
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.Accepted(true));
  }
  if (c.channels != 0) {
    ASSERT_TRUE(r.format.has_value());
    EXPECT_EQ(r.format->channels, c.channels);
    EXPECT_EQ(r.format->sampleRate, c.rate);
    EXPECT_TRUE(r.format->durationSeconds.has_value());
  }

  // The same, fed in pieces: bounded reads of a file give the same verdict.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
    Preflight p(c.file, c.target, bytes.size());
    // Stops as soon as no more is wanted, so Finish has to give the full verdict from a part of
    // the file. For the empty file the loop does not run at all and Finish is called with nothing
    // fed.
    for (std::size_t at = 0; at < bytes.size() && p.WantsMore(); at += piece)
      p.Feed({bytes.data() + at, std::min(piece, bytes.size() - at)});
    const PreflightResult s = p.Finish();
    // The texts hold byte positions, so equality also shows that positions count from the start of
    // the file and not of the current piece.
    EXPECT_EQ(s.refusals, r.refusals) << "pieces of " << piece;
    EXPECT_EQ(s.mismatches, r.mismatches) << "pieces of " << piece;
  }
}

// Used for the input and for the expected texts alike, so positions in the messages follow the
// fixture's size if it is made anew. The literal 58 and serial 1001 in the table do not follow it.
Bytes Good() { return Fixture("vorbis-44100-stereo.ogg"); }

// Each damaged case breaks one thing and repairs whatever else that would upset, such as a CRC or
// a RIFF size, because the test accepts exactly one refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, Preflights,
    ::testing::Values(
        PreflightCase{"good Ogg Vorbis", "theme.ogg", Good, kOgg44Stereo, "", {}, 2, 44100},
        PreflightCase{"the entry's format unknown: nothing to compare", "theme.ogg",
                      [] { return Fixture("vorbis-48000-stereo.ogg"); }, kOggUnknown, "", {}, 2, 48000},
        PreflightCase{"48 kHz for a 44.1 kHz slot", "theme.ogg", [] { return Fixture("vorbis-48000-stereo.ogg"); },
                      kOgg44Stereo, "", {"'theme.ogg': 48000 Hz, the entry it replaces is 44100 Hz"}, 2, 48000},
        PreflightCase{"mono for stereo", "theme.ogg", [] { return Fixture("vorbis-44100-mono.ogg"); }, kOgg44Stereo,
                      "", {"'theme.ogg': 1 channel, the entry it replaces has 2"}, 1, 44100},
        PreflightCase{"FLAC in Ogg", "theme.oga", [] { return Fixture("flac-44100-stereo.oga"); }, kOgg44Stereo,
                      "'theme.oga': FLAC in an Ogg container; the game plays Ogg Vorbis only"},
        PreflightCase{"Opus", "theme.opus", [] { return Fixture("opus-48000-stereo.opus"); }, kOgg44Stereo,
                      "'theme.opus': Opus in an Ogg container; the game plays Ogg Vorbis only"},
        PreflightCase{"Speex in Ogg", "theme.spx",
                      [] {
                        Bytes head = Text("Speex   1.2");
                        // A Speex header packet is 80 bytes long; the bytes after the text become
                        // zero.
                        head.resize(80);
                        // Flag 0x02 marks the first page of a stream, where the codec is
                        // recognised.
                        return OggPage(7, 0, 0x02, head);
                      },
                      kOgg44Stereo, "'theme.spx': Speex in an Ogg container; the game plays Ogg Vorbis only"},
        PreflightCase{"cut inside a page", "theme.ogg",
                      [] {
                        Bytes b = Good();
                        // The 100 bytes must not amount to whole pages, or this would turn into
                        // the missing end-of-stream case below.
                        b.resize(b.size() - 100);
                        return b;
                      },
                      kOgg44Stereo,
                      "'theme.ogg': cut: it ends inside an Ogg page, at byte " +
                          std::to_string(Good().size() - 100)},
        PreflightCase{"cut at a page boundary: no end-of-stream page", "theme.ogg",
                      [] {
                        auto pages = Pages(Good());
                        // What is left are whole pages with correct CRCs and sequence numbers;
                        // only the absence of the end-of-stream flag, which was on the last page,
                        // gives the cut away.
                        pages.pop_back();
                        return Join(pages);
                      },
                      kOgg44Stereo, "'theme.ogg': cut: it ends at byte " + [] {
                        auto pages = Pages(Good());
                        pages.pop_back();
                        return std::to_string(Join(pages).size());
                      }() + " without the end-of-stream page"},
        PreflightCase{"cut after the identification header", "theme.ogg",
                      [] { return Pages(Good()).front(); }, kOgg44Stereo,
                      "'theme.ogg': cut: it ends at byte 58 before its Vorbis comment header"},
        PreflightCase{"chained streams", "theme.ogg",
                      [] {
                        Bytes b = Good();
                        // The second copy has the same serial as the first, so it cannot be told
                        // by a new serial: it is a page that begins a stream after the
                        // end-of-stream page.
                        const Bytes again = Good();
                        b.insert(b.end(), again.begin(), again.end());
                        return b;
                      },
                      kOgg44Stereo,
                      "'theme.ogg': chained Ogg streams: a second stream begins at byte " +
                          std::to_string(Good().size()) + "; the game plays one stream"},
        PreflightCase{"two streams at once", "theme.ogg",
                      [] {
                        auto pages = Pages(Good());
                        Bytes other = pages[0];
                        // A new serial at byte 14 turns the copy of the first page into the start
                        // of a different stream.
                        libpak::WriteU32LE(&other[14], 4242);
                        // Without a new CRC the copied page would be damaged as well, and the case
                        // would no longer be about two streams alone.
                        Reseal(other);
                        // Placed straight after the 58-byte first page, hence "at byte 58" in the
                        // message, and before the first stream has ended, which separates this
                        // from chaining.
                        pages.insert(pages.begin() + 1, other);
                        return Join(pages);
                      },
                      kOgg44Stereo,
                      "'theme.ogg': more than one logical stream: serial 4242 at byte 58 beside serial 1001; the "
                      "game plays one stream"},
        PreflightCase{"a wrong page CRC", "theme.ogg",
                      [] {
                        auto pages = Pages(Good());
                        // Flips one bit and leaves the CRC as it was. The middle of the page has
                        // to lie behind its header and lacing values, so that the page length
                        // still reads correctly.
                        pages[2][pages[2].size() / 2] ^= 0x10;
                        return Join(pages);
                      },
                      kOgg44Stereo, "'theme.ogg': Ogg page at byte " + [] {
                        auto pages = Pages(Good());
                        // The damaged page is the third, so it starts where the first two end.
                        return std::to_string(pages[0].size() + pages[1].size());
                      }() + " has a wrong CRC (the file is damaged)"},
        PreflightCase{"a page missing", "theme.ogg",
                      [] {
                        auto pages = Pages(Good());
                        // The remaining pages are unchanged and their CRCs still hold. The page
                        // numbered 2 now follows number 0 at byte 58.
                        pages.erase(pages.begin() + 1);
                        return Join(pages);
                      },
                      kOgg44Stereo, "'theme.ogg': Ogg page at byte 58 has sequence number 2 after 0: pages are missing"},
        PreflightCase{"something else after the stream", "theme.ogg",
                      [] {
                        Bytes b = Good();
                        for (const char c : std::string("ID3 junk")) b.push_back(static_cast<unsigned char>(c));
                        // 8 characters and 30 zeros make 38 bytes, more than the 27 of a page
                        // header. The tail is thus judged by what it holds and not taken for a
                        // header that was cut.
                        b.resize(b.size() + 30);
                        return b;
                      },
                      kOgg44Stereo,
                      "'theme.ogg': no Ogg page at byte " + std::to_string(Good().size()) +
                          " (the file is damaged, or something else follows)"},
        PreflightCase{"WAV for an Ogg slot", "theme.wav", [] { return Fixture("pcm-44100-stereo.wav"); },
                      kOgg44Stereo, "'theme.wav' is a WAV file, the entry it replaces is Ogg"},
        PreflightCase{"Ogg for a WAV slot", "theme.ogg", Good, kWav44Stereo,
                      "'theme.ogg' is an Ogg file, the entry it replaces is WAV"},
        PreflightCase{"data for an Ogg slot", "theme.mp3", [] { return Text("ID3\x03 not an ogg at all"); },
                      kOgg44Stereo, "'theme.mp3' is neither Ogg nor WAV, the entry it replaces is Ogg"},
        PreflightCase{"Ogg for a data slot", "x.ogg", Good, kData,
                      "'x.ogg' is an Ogg file, the entry it replaces is data, not audio"},
        PreflightCase{"data for data: not checked", "x.bin", [] { return Text("anything at all, 0123456789"); },
                      kData, ""},
        PreflightCase{"empty", "theme.ogg", [] { return Bytes(); }, kOgg44Stereo, "'theme.ogg' is empty"},
        PreflightCase{"good PCM WAV", "hit.wav", [] { return Fixture("pcm-44100-stereo.wav"); }, kWav44Stereo, "",
                      {}, 2, 44100},
        PreflightCase{"WAV of another rate and channels", "hit.wav", [] { return Fixture("pcm-44100-stereo.wav"); },
                      kWav22Mono, "",
                      {"'hit.wav': 44100 Hz, the entry it replaces is 22050 Hz",
                       "'hit.wav': 2 channels, the entry it replaces has 1"},
                      2, 44100},
        PreflightCase{"IEEE float WAV", "hit.wav", [] { return Fixture("float-44100-stereo.wav"); }, kWav44Stereo,
                      "'hit.wav': IEEE float WAV (format 3), not PCM (format 1)"},
        PreflightCase{"IMA ADPCM WAV", "hit.wav", [] { return Fixture("ima-44100-stereo.wav"); }, kWav44Stereo,
                      "'hit.wav': IMA ADPCM WAV (format 17), not PCM (format 1)"},
        PreflightCase{"cut WAV", "hit.wav",
                      [] {
                        Bytes b = Fixture("pcm-44100-stereo.wav");
                        // The RIFF size still describes the uncut file, so the header and the real
                        // size disagree by 10 bytes.
                        b.resize(b.size() - 10);
                        return b;
                      },
                      kWav44Stereo,
                      "'hit.wav': cut: its RIFF header counts " +
                          std::to_string(Fixture("pcm-44100-stereo.wav").size()) + " bytes, the file has " +
                          std::to_string(Fixture("pcm-44100-stereo.wav").size() - 10)},
        PreflightCase{"WAV whose data chunk reaches past the file", "hit.wav",
                      [] {
                        Bytes b = Fixture("pcm-44100-stereo.wav");
                        b.resize(44);  // RIFF, fmt, data header
                        // 44 - 8 = 36 makes the RIFF size agree with the cut file. Only the data
                        // chunk's own size, left alone at byte 40, still reaches past the end.
                        libpak::WriteU32LE(&b[4], 36);
                        return b;
                      },
                      kWav44Stereo, "'hit.wav': cut: its data chunk ends at byte " + [] {
                        const Bytes b = Fixture("pcm-44100-stereo.wav");
                        // The data begins at byte 44, so the claimed end is 44 plus the size
                        // stored at byte 40.
                        return std::to_string(44 + libpak::ReadU32LE(&b[40]));
                      }() + ", past the end of the file (44 bytes)"}));

// Guards the literal positions used above: should a fixture be made with an extra chunk or a
// different first page, this fails with a clear cause, where the table would only show wrong
// messages.
TEST(Preflight, FixturesAreWhatTheirNamesSay) {
  // The plain 44-byte header the WAV cases above count on.
  const Bytes wav = Fixture("pcm-44100-stereo.wav");
  ASSERT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(libpak::ReadU32LE(&wav[40]) + 44, wav.size());
  // And the Ogg files' first page holds their identification header alone.
  EXPECT_EQ(Pages(Good()).front().size(), 58u);
}

TEST(Preflight, AWavIsDecidedAtItsDataChunk) {
  // A 1 GiB WAV: the header is enough, the rest is never asked for.
  Bytes head = Fixture("pcm-44100-stereo.wav");
  head.resize(44);
  // The pre-flight is told this size but is handed 44 bytes; both size fields are set to match it,
  // so nothing looks cut.
  const uint64_t size = uint64_t{1} << 30;
  libpak::WriteU32LE(&head[4], static_cast<uint32_t>(size - 8));
  libpak::WriteU32LE(&head[40], static_cast<uint32_t>(size - 44));
  Preflight p("big.wav", kWav44Stereo, size);
  p.Feed(head);
  EXPECT_FALSE(p.WantsMore());
  const PreflightResult r = p.Finish();
  EXPECT_TRUE(r.Accepted(false));
  ASSERT_TRUE(r.format && r.format->durationSeconds);
  // Two channels of two bytes give 176400 bytes a second, so the data lasts about 6087 seconds.
  // The duration comes from the size in the data chunk's header, not from bytes that were read.
  EXPECT_NEAR(*r.format->durationSeconds, double(size - 44) / (44100 * 4), 1e-6);
}

TEST(Preflight, AnOggRefusedEarlyAsksForNoMore) {
  const Bytes opus = Fixture("opus-48000-stereo.opus");
  Preflight p("x.opus", kOgg44Stereo, opus.size());
  p.Feed({opus.data(), 100});  // the first page
  EXPECT_FALSE(p.WantsMore());
  // The refusal must hold although most of the file was not fed, and forcing must not lift it.
  EXPECT_FALSE(p.Finish().Accepted(true));
}

}  // namespace
}  // namespace libpak
