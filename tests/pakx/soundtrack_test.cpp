// End to end: `pakx soundtrack` as a process over archives of real Ogg
// Vorbis and WAV tracks made here with sox and oggenc. What it writes is read
// back by readers of their own: vorbiscomment, ogginfo, oggdec, sox and
// TagLib, never by pakx's own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/album_track.h"
#include "libpak/crc32.h"
#include "libpak/track_tags.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/files.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/run_pakx.h"
#include "tests/support/temp_dir.h"

namespace pakxtest {
namespace {

namespace fs = std::filesystem;
using paktest::PakBuilder;
using paktest::ReadFile;
using paktest::WriteFile;
using ::testing::HasSubstr;

// Makes Ogg and WAV tracks with command-line tools, packs them into archives, runs pakx on them
// and checks its messages, exit codes and files. SetUpTestSuite fills t_ once for the suite; each
// test then writes its own archive and looks at what appears below out_. Pages cuts an Ogg file
// into pages and Packets joins their segments into packets, while WithCommentPacket and
// FullHeaderPage build variants with chosen headers, written by PageBytes with a fresh checksum.
// Paths reach the shell only through the quoting done here, since track names hold spaces.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Shell {
  // Stays -1 if the command could not be started, and is set to -1 if a signal ended it; a real
  // exit status is 0 to 255.
  int code = -1;
  std::string out;
};

// Runs a command line of fixed words and quoted paths; standard error joins
// standard output.
Shell Sh(const std::string& command) {
  Shell r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Appending by length keeps zero bytes, which matters because Pcm returns raw samples through
  // this string.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Stops a suite whose readers are not all there.
void RequireTools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools)
    ASSERT_EQ(Sh(std::string("command -v ") + tool + " >/dev/null").code, 0)
        << tool << " is missing: bash scripts/setup test installs it";
}

// From C++20 on, u8string gives char8_t text that std::string does not accept; the cast reads the
// same UTF-8 bytes as char.
std::string U8Path(const fs::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

// ---- Ogg pages, read and written here -------------------------------------

uint32_t Crc(const Bytes& b) { return paktest::BitwiseOggCrc(b); }

// Little-endian, as both Ogg and RIFF store numbers: 10 27 00 00 in hex is 10000. The widening
// before the shift keeps a top byte of 0x80 or more out of the sign bit of an int. The caller
// makes sure that four bytes are there.
uint32_t U32(const Bytes& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
// Overwrites four bytes that must already exist; it does not make the buffer longer.
void SetU32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct OggPage {
  unsigned char flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0, sequence = 0;
  // Set by Pages from the file read; PageBytes ignores it and computes its own checksum.
  bool crcGood = false;
  // The segment sizes, at most 255 of them because the page stores their number in one byte.
  // Together they add up to the size of body.
  std::vector<unsigned char> lacing;
  Bytes body;
};

// Steps from page to page by the length each header gives and does not search for the "OggS" mark,
// so the input has to be whole pages from its first byte on.
std::vector<OggPage> Pages(const Bytes& file) {
  std::vector<OggPage> pages;
  // 27 bytes is the fixed part of a page header; a shorter rest ends the walk.
  for (std::size_t at = 0; at + 27 <= file.size();) {
    OggPage p;
    p.flags = file[at + 5];
    for (int i = 7; i >= 0; --i) p.granule = p.granule << 8 | file[at + 6 + i];
    p.serial = U32(file, at + 14);
    p.sequence = U32(file, at + 18);
    // The header is 27 + n bytes long. With n = 2 and the sizes 255 and 10 the body has 265 bytes,
    // and the next page starts 294 bytes on.
    const std::size_t n = file[at + 26];
    p.lacing.assign(file.begin() + at + 27, file.begin() + at + 27 + n);
    std::size_t body = 0;
    for (const unsigned char l : p.lacing) body += l;
    p.body.assign(file.begin() + at + 27 + n, file.begin() + at + 27 + n + body);
    Bytes copy(file.begin() + at, file.begin() + at + 27 + n + body);
    // The checksum is defined over the page with its own field set to zero, hence the copy.
    SetU32(copy, 22, 0);
    p.crcGood = Crc(copy) == U32(file, at + 22);
    pages.push_back(std::move(p));
    at += 27 + n + body;
  }
  return pages;
}

Bytes PageBytes(const OggPage& p) {
  Bytes b = Str("OggS");
  b.push_back(0);
  b.push_back(p.flags);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(p.granule >> (8 * i)));
  // Room for serial, sequence and checksum: 14 bytes come before, so the fields lie at 14, 18 and
  // 22 and the segment count falls on byte 26, where Pages reads it.
  b.insert(b.end(), 12, 0);
  SetU32(b, 14, p.serial);
  SetU32(b, 18, p.sequence);
  b.push_back(static_cast<unsigned char>(p.lacing.size()));
  b.insert(b.end(), p.lacing.begin(), p.lacing.end());
  b.insert(b.end(), p.body.begin(), p.body.end());
  // Has to come last, with everything else in place and the checksum field still zero.
  SetU32(b, 22, Crc(b));
  return b;
}

// The packets of the pages [from, to).
std::vector<Bytes> Packets(const std::vector<OggPage>& pages, std::size_t from, std::size_t to) {
  std::vector<Bytes> out;
  // Declared outside the page loop so that a packet running over a page end is joined. One still
  // unfinished at `to` is not returned.
  Bytes packet;
  for (std::size_t k = from; k < to; ++k) {
    std::size_t at = 0;
    for (const unsigned char l : pages[k].lacing) {
      packet.insert(packet.end(), pages[k].body.begin() + at, pages[k].body.begin() + at + l);
      at += l;
      // A segment shorter than 255 ends a packet. One of 510 bytes is stored as 255, 255, 0, and
      // the empty segment is what ends it.
      if (l < 255) out.push_back(std::move(packet)), packet.clear();
    }
  }
  return out;
}

// The index of the first page after the three header packets.
std::size_t FirstAudioPage(const std::vector<OggPage>& pages) {
  std::size_t packets = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (const unsigned char l : pages[k].lacing) packets += l < 255;
    // Vorbis audio begins on a new page after the setup packet, so the page where the third packet
    // ends holds no audio. With the first packet on page 0 and the other two ending on page 1, the
    // result is 2.
    if (packets >= 3) return k + 1;
  }
  return pages.size();
}

// The bodies of the audio pages, one after another: the audio packets.
Bytes AudioBodies(const Bytes& file) {
  const std::vector<OggPage> pages = Pages(file);
  Bytes out;
  // Page headers are left out, so two files compare equal even when their pages are numbered
  // differently.
  for (std::size_t k = FirstAudioPage(pages); k < pages.size(); ++k)
    out.insert(out.end(), pages[k].body.begin(), pages[k].body.end());
  return out;
}

// `file` again with `comment` for its comment packet, it and the setup
// packet on one page, the audio pages numbered to follow.
Bytes WithCommentPacket(const Bytes& file, const Bytes& comment) {
  std::vector<OggPage> pages = Pages(file);
  const std::size_t audio = FirstAudioPage(pages);
  // The identification packet has page 0 to itself, so from page 1 on packet 0 is the comment and
  // packet 1 the setup.
  const Bytes setup = Packets(pages, 1, audio)[1];
  OggPage header;
  header.serial = pages[0].serial;
  header.sequence = 1;
  for (const Bytes* p : {&comment, &setup}) {
    // As many full segments as fit, then the rest, even when that is 0: without it a packet of 510
    // bytes would run on into the next one.
    header.lacing.insert(header.lacing.end(), p->size() / 255, 255);
    header.lacing.push_back(static_cast<unsigned char>(p->size() % 255));
    header.body.insert(header.body.end(), p->begin(), p->end());
  }
  // More segments than this would not fit the one-byte count that PageBytes writes.
  EXPECT_LE(header.lacing.size(), 255u);
  Bytes out = PageBytes(pages[0]);
  const Bytes h = PageBytes(header);
  out.insert(out.end(), h.begin(), h.end());
  for (std::size_t k = audio; k < pages.size(); ++k) {
    // The headers now take pages 0 and 1, however many they took before, so the first audio page
    // becomes 2.
    pages[k].sequence = static_cast<uint32_t>(2 + k - audio);
    const Bytes b = PageBytes(pages[k]);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A comment packet with the lengths given, true or not.
Bytes CommentPacket(uint32_t vendorLength, const std::string& vendor, uint32_t count,
                    const std::vector<std::string>& comments) {
  // Type byte 3 marks the comment header. The escape ends at the v, which is not a hex digit.
  Bytes c = Str("\x03vorbis");
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  // Written as given and not taken from `vendor`, which is how a test makes a length that points
  // past the packet.
  put32(vendorLength);
  c.insert(c.end(), vendor.begin(), vendor.end());
  put32(count);
  for (const std::string& text : comments) {
    put32(static_cast<uint32_t>(text.size()));
    c.insert(c.end(), text.begin(), text.end());
  }
  // The framing bit, which Vorbis requires at the end of this packet.
  c.push_back(1);
  return c;
}

// `file` with its comment packet padded so that it and the setup packet
// fill exactly one page of 255 segments: a header with no room left, so any
// tag moves every later page.
Bytes FullHeaderPage(const Bytes& file) {
  const std::vector<OggPage> pages = Pages(file);
  const Bytes setup = Packets(pages, 1, FirstAudioPage(pages))[1];
  // A packet of s bytes takes s / 255 + 1 segments. For a setup packet of 4000 bytes that is 16;
  // the comment packet then gets 255 * 238 + 250 = 60940 bytes, which is 239 segments, and
  // together they make 255. Its last segment has only 4 bytes free, fewer than a further comment
  // needs.
  const std::size_t comment = 255 * (253 - setup.size() / 255) + 250;  // any tag takes a segment more
  const std::string vendor = "test vendor";
  // The 20 bytes are the type and "vorbis" (7), vendor length (4), comment count (4), the length
  // of the one comment (4) and the framing byte (1). The last 4 taken off are "PAD=".
  const Bytes c = CommentPacket(static_cast<uint32_t>(vendor.size()), vendor, 1,
                                {"PAD=" + std::string(comment - 20 - vendor.size() - 4, 'x')});
  EXPECT_EQ(c.size(), comment);
  return WithCommentPacket(file, c);
}

// `wav` with a LIST/INFO chunk (INAM, ICMT) before its data chunk.
Bytes WithInfo(const Bytes& wav, const std::string& title, const std::string& comment) {
  Bytes list = Str("INFO");
  for (const auto& [id, text] : {std::pair{std::string("INAM"), title}, std::pair{std::string("ICMT"), comment}}) {
    Bytes v = Str(text);
    // The text ends in a zero byte, and a second one makes the size even, as RIFF chunks start at
    // even offsets. "Old name" takes 10 bytes, "kept comment" 14, so the list is 4 + 18 + 22 = 44
    // bytes long.
    v.push_back(0);
    if (v.size() % 2) v.push_back(0);
    const Bytes head = Str(id);
    list.insert(list.end(), head.begin(), head.end());
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<unsigned char>(v.size() >> (8 * i)));
    list.insert(list.end(), v.begin(), v.end());
  }
  Bytes chunk = Str("LIST");
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<unsigned char>(list.size() >> (8 * i)));
  chunk.insert(chunk.end(), list.begin(), list.end());
  const std::string text(wav.begin(), wav.end());
  // Finds the first "data" in the bytes, so `wav` must have that chunk and nothing spelled like it
  // earlier.
  const std::size_t data = text.find("data");
  Bytes out(wav.begin(), wav.begin() + data);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), wav.begin() + data, wav.end());
  // The RIFF size counts all bytes after the first eight and has grown by the new chunk.
  SetU32(out, 4, static_cast<uint32_t>(out.size() - 8));
  return out;
}

// ---- covers -----------------------------------------------------------------

void PutU32BE(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A PNG's signature and IHDR chunk (with its CRC), then `filler` bytes.
Bytes PngImage(uint32_t width, uint32_t height, std::size_t filler) {
  Bytes b = Str("\x89PNG\r\n\x1A\n");
  PutU32BE(b, 13);
  Bytes chunk = Str("IHDR");
  PutU32BE(chunk, width);
  PutU32BE(chunk, height);
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
  b.insert(b.end(), chunk.begin(), chunk.end());
  PutU32BE(b, libpak::Crc32(0, chunk));
  b.resize(b.size() + filler, 0x5A);
  return b;
}

// A JPEG's start, a JFIF segment, (with `frame`) a baseline frame header
// of 4 x 2 pixels, and the start of a scan.
Bytes JpegImage(bool frame) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  if (frame) b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x02, 0x00, 0x04, 1, 1, 0x11, 0});
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0});
  b.resize(b.size() + 200, 0x5A);
  return b;
}

// ---- the tracks -------------------------------------------------------------

struct Tracks {
  Bytes plainOgg, loopedOgg, fullOgg, plainWav, listedWav, png, longOgg;
};

class Soundtrack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(
        RequireTools({"sox", "oggenc", "oggdec", "vorbiscomment", "ogginfo", "exiftool", "mediainfo", "ffprobe"}));
    static paktest::TempDir dir;
    const auto f = [&](const char* name) { return Quoted(dir.File(name)); };
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 -e signed " + f("tone.wav") + " synth 2 sine 440 sine 660").code, 0);
    ASSERT_EQ(Sh("sox -n -r 22050 -c 1 -b 16 -e signed " + f("beep.wav") + " synth 1.4 sine 300").code, 0);
    ASSERT_EQ(Sh("oggenc -Q -q 2 -o " + f("plain.ogg") + " " + f("tone.wav")).code, 0);
    ASSERT_EQ(Sh("oggenc -Q -q 2 -o " + f("looped.ogg") + " " + f("tone.wav") +
                 " && vorbiscomment -w -t LOOPSTART=4410 -t LOOPLENGTH=44100 -t TITLE=Old -t Album=Old " +
                 f("looped.ogg"))
                  .code,
              0);
    // More than the MiB blocks in which later pages get their new headers.
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 -e signed " + f("noise.wav") + " synth 100 pinknoise && oggenc -Q -q 6 -o " +
                 f("long.ogg") + " " + f("noise.wav"))
                  .code,
              0);
    t_.longOgg = ReadFile(dir.File("long.ogg"));
    t_.plainOgg = ReadFile(dir.File("plain.ogg"));
    t_.loopedOgg = ReadFile(dir.File("looped.ogg"));
    t_.fullOgg = FullHeaderPage(t_.plainOgg);
    t_.plainWav = ReadFile(dir.File("beep.wav"));
    t_.listedWav = WithInfo(ReadFile(dir.File("tone.wav")), "Old name", "kept comment");
    t_.png = PngImage(4, 2, 267);
  }

  std::string Archive(const PakBuilder& b) {
    WriteFile(archive_, b.Build());
    return archive_;
  }
  // The text file at index 1 makes entry and track numbers drift apart: plain.ogg is entry 0 and
  // track 1, looped.ogg is entry 2 and track 2.
  PakBuilder Album() const {
    PakBuilder b;
    b.Add("plain.ogg", t_.plainOgg)
        .Add("notes.txt", Str("not audio"))
        .Add("looped.ogg", t_.loopedOgg)
        .Add("full.ogg", t_.fullOgg)
        .Add("beep.wav", t_.plainWav)
        .Add("listed.wav", t_.listedWav);
    return b;
  }
  // Fits runs without --album only, where the folder is named Gravemire.
  std::string In(const std::string& name) const { return (fs::path(out_) / "Gravemire" / name).string(); }
  // Raw PCM as an independent decoder gives it.
  static std::string Pcm(const std::string& path, bool ogg) {
    // Sh mixes standard error into the output, so oggdec is kept quiet with -Q: a message would be
    // compared as if it were samples.
    return Sh(ogg ? "oggdec -Q -R -o - " + Quoted(path) : "sox " + Quoted(path) + " -t raw -").out;
  }
  std::string Entry(const Bytes& data, const char* name) const {
    const std::string path = tmp_.File(name);
    WriteFile(path, data);
    return path;
  }

  // Shared by all tests of the suite and not changed after the setup, so the order of the tests
  // does not matter.
  static inline Tracks t_;
  paktest::TempDir tmp_;
  std::string archive_ = tmp_.File("02");
  std::string out_ = tmp_.File("out");
};

TEST_F(Soundtrack, WritesNumberedTaggedTracksWithTheAudioUnchanged) {
  const Result r = RunPakx({"soundtrack", Archive(Album()), "-o", out_, "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("skipped entry 1 'notes.txt': not Ogg Vorbis or WAV"));
  EXPECT_EQ(FilesIn(out_), std::set<std::string>{"Gravemire"});
  EXPECT_EQ(FilesIn(U8Path(fs::path(out_) / "Gravemire")),
            (std::set<std::string>{"1 - plain.ogg", "2 - Old.ogg", "3 - full.ogg", "4 - beep.wav", "5 - listed.wav",
                                   "Gravemire.m3u8", "!tags.m3u"}));

  struct Row {
    std::string file;
    const Bytes* entry;
    std::string title;
    std::vector<std::string> comments;  // vorbiscomment -l; empty for WAV
  };
  const std::vector<Row> rows = {
      {"1 - plain.ogg", &t_.plainOgg, "plain",
       {"TITLE=plain", "ALBUM=Gravemire", "TRACKNUMBER=1", "TRACKTOTAL=5", "TOTALTRACKS=5", "DISCNUMBER=1"}},
      // Its own TITLE stays, as no titles file says otherwise.
      {"2 - Old.ogg", &t_.loopedOgg, "Old",
       {"LOOPSTART=4410", "LOOPLENGTH=44100", "TITLE=Old", "ALBUM=Gravemire", "TRACKNUMBER=2", "TRACKTOTAL=5",
        "TOTALTRACKS=5", "DISCNUMBER=1"}},
      {"3 - full.ogg", &t_.fullOgg, "full", {"PAD=xxx", "TITLE=full", "ALBUM=Gravemire", "TRACKNUMBER=3"}},
      {"4 - beep.wav", &t_.plainWav, "beep", {}},
      {"5 - listed.wav", &t_.listedWav, "listed", {}},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.file);
    const std::string path = In(row.file);
    const bool ogg = !row.comments.empty();
    const Bytes written = ReadFile(path);
    EXPECT_EQ(Pcm(path, ogg), Pcm(Entry(*row.entry, ogg ? "entry.ogg" : "entry.wav"), ogg));
    if (ogg) {
      const Shell info = Sh("ogginfo " + Quoted(path));
      EXPECT_EQ(info.code, 0) << info.out;
      EXPECT_THAT(info.out, ::testing::Not(HasSubstr("WARNING"))) << info.out;
      const Shell listed = Sh("vorbiscomment -l " + Quoted(path));
      ASSERT_EQ(listed.code, 0);
      // In order, each a line of its own (or the start of one).
      std::size_t at = 0;
      for (const std::string& c : row.comments) {
        const std::size_t found = listed.out.find(c, at);
        ASSERT_NE(found, std::string::npos) << c << " in\n" << listed.out;
        EXPECT_TRUE(found == 0 || listed.out[found - 1] == '\n');
        at = found + c.size();
      }
      EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("Album=Old")));
      EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("ARTIST="))) << "an artist made up";
      EXPECT_EQ(AudioBodies(written), AudioBodies(*row.entry)) << "an audio packet changed";
      for (const OggPage& p : Pages(written)) EXPECT_TRUE(p.crcGood);
      // The full header page cannot take the tags: one page more, and every
      // later page renumbered (ogginfo above finds no gap).
      if (row.entry == &t_.fullOgg) {
        EXPECT_EQ(Pages(written).size(), Pages(*row.entry).size() + 1);
      }
      TagLib::Ogg::Vorbis::File v(path.c_str());
      ASSERT_TRUE(v.isValid());
      EXPECT_EQ(v.tag()->title().to8Bit(true), row.title);
      EXPECT_EQ(v.tag()->track(), k + 1);
    } else {
      TagLib::RIFF::WAV::File w(path.c_str());
      ASSERT_TRUE(w.isValid());
      ASSERT_TRUE(w.hasID3v2Tag());
      EXPECT_EQ(w.ID3v2Tag()->title().to8Bit(true), row.title);
      EXPECT_EQ(w.ID3v2Tag()->album().to8Bit(true), "Gravemire");
      EXPECT_EQ(w.ID3v2Tag()->track(), k + 1);
      ASSERT_TRUE(w.hasInfoTag());
      EXPECT_EQ(w.InfoTag()->title().to8Bit(true), row.title);
      EXPECT_EQ(w.InfoTag()->album().to8Bit(true), "Gravemire");
      EXPECT_EQ(w.InfoTag()->track(), k + 1);
      EXPECT_EQ(U32(written, 4), written.size() - 8) << "RIFF size";
    }
  }
  // The comment the WAV had is kept, its old title is not.
  const Bytes wav = ReadFile(In("5 - listed.wav"));
  const std::string text(wav.begin(), wav.end());
  EXPECT_THAT(text, HasSubstr("kept comment"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Old name")));

  const Bytes m3u = ReadFile(In("Gravemire.m3u8"));
  EXPECT_EQ(std::string(m3u.begin(), m3u.end()),
            "#EXTM3U\n"
            "#EXTINF:2,plain\n1 - plain.ogg\n"
            "#EXTINF:2,Old\n2 - Old.ogg\n"
            "#EXTINF:2,full\n3 - full.ogg\n"
            "#EXTINF:1,beep\n4 - beep.wav\n"
            "#EXTINF:2,listed\n5 - listed.wav\n");
  const Bytes tags = ReadFile(In("!tags.m3u"));
  EXPECT_EQ(std::string(tags.begin(), tags.end()),
            "\xEF\xBB\xBF# @ALBUM      Gravemire\r\n"
            "\r\n# %TITLE      plain\r\n# %TRACK      1\r\n1 - plain.ogg\r\n"
            "\r\n# %TITLE      Old\r\n# %TRACK      2\r\n2 - Old.ogg\r\n"
            "\r\n# %TITLE      full\r\n# %TRACK      3\r\n3 - full.ogg\r\n"
            "\r\n# %TITLE      beep\r\n# %TRACK      4\r\n4 - beep.wav\r\n"
            "\r\n# %TITLE      listed\r\n# %TRACK      5\r\n5 - listed.wav\r\n");
}

// Every page of a track longer than a MiB renumbered, page headers cut by
// the end of a block among them.
TEST_F(Soundtrack, RenumberedPagesOfALongTrack) {
  // Without this the test could pass on a track that fits in a single block.
  ASSERT_GT(t_.longOgg.size(), 1u << 20);
  // With no room in the header page, the tags need a page more and all audio pages after it get a
  // new number and checksum.
  const Bytes full = FullHeaderPage(t_.longOgg);
  Archive(PakBuilder().Add("long.ogg", full));
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string path = In("1 - long.ogg");
  const Shell info = Sh("ogginfo " + Quoted(path));
  EXPECT_EQ(info.code, 0) << info.out;
  EXPECT_THAT(info.out, ::testing::Not(HasSubstr("WARNING"))) << info.out;
  EXPECT_EQ(Pcm(path, true), Pcm(Entry(full, "entry.ogg"), true));
  const Bytes written = ReadFile(path);
  const std::vector<OggPage> pages = Pages(written);
  EXPECT_EQ(pages.size(), Pages(full).size() + 1);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    EXPECT_TRUE(pages[k].crcGood) << "page " << k;
    // Numbers run from 0 without a gap, the added header page included.
    EXPECT_EQ(pages[k].sequence, k) << "page " << k;
  }
  EXPECT_EQ(AudioBodies(written), AudioBodies(full));
}

TEST_F(Soundtrack, TitlesAlbumAndCoverFromTheUser) {
  PakBuilder b;
  for (int i = 0; i < 10; ++i) b.Add("t" + std::to_string(i) + ".ogg", t_.plainOgg);
  Archive(b);
  const std::string titles = tmp_.File("titles.csv");
  // As a spreadsheet saves it: a byte order mark, CRLF, quotes, a column moved.
  WriteFile(titles, Str("\xEF\xBB\xBFindex,title,name\r\n"
                        "0,\"Boss: \"\"Final\"\" / Phase 2\",t0.ogg\r\n"
                        "3,Ébauche,t3.ogg\r\n"
                        "4,,t4.ogg\r\n"
                        "\r\n"));
  const std::string cover = Entry(t_.png, "art.png");
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--album", "Dark Tide: OST", "--titles", titles,
                            "--cover", cover, "-j", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string folder = (fs::path(out_) / "Dark Tide_ OST").string();
  const std::set<std::string> files = FilesIn(folder);
  EXPECT_EQ(files.count("01 - Boss_ _Final_ _ Phase 2.ogg"), 1u) << ::testing::PrintToString(files);
  EXPECT_EQ(files.count("04 - Ébauche.ogg"), 1u);
  EXPECT_EQ(files.count("05 - t4.ogg"), 1u);
  EXPECT_EQ(files.count("10 - t9.ogg"), 1u);
  EXPECT_EQ(files.count("Dark Tide_ OST.m3u8"), 1u);
  EXPECT_EQ(files.count("!tags.m3u"), 1u);
  EXPECT_EQ(files.size(), 13u);
  EXPECT_EQ(ReadFile(folder + "/cover.png"), t_.png);
  const Shell listed = Sh("vorbiscomment -l " + Quoted(folder + "/01 - Boss_ _Final_ _ Phase 2.ogg"));
  EXPECT_THAT(listed.out, HasSubstr("TITLE=Boss: \"Final\" / Phase 2\n"));
  EXPECT_THAT(listed.out, HasSubstr("ALBUM=Dark Tide: OST\n"));
  EXPECT_THAT(listed.out, HasSubstr("TRACKTOTAL=10\n"));
  const Bytes m3u = ReadFile(folder + "/Dark Tide_ OST.m3u8");
  EXPECT_THAT(std::string(m3u.begin(), m3u.end()),
              HasSubstr("#EXTINF:2,Boss: \"Final\" / Phase 2\n01 - Boss_ _Final_ _ Phase 2.ogg\n"));
}

TEST_F(Soundtrack, ABadTitlesFileIsNamedByLineAndNothingIsWritten) {
  Archive(PakBuilder().Add("a.ogg", t_.plainOgg).Add("b.ogg", t_.plainOgg));
  struct Case {
    std::string csv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"index,name\n0,a.ogg\n", "line 1: the header row has no column \"title\""},
      {"name,title\na.ogg,x\n", "line 1: the header row has no column \"index\""},
      {"index,title\n0,One\n2,Three\n", "line 3: the archive has no entry 2 (it has 2)"},
      {"index,title\n0,One\n#1,Two\n", "line 3: the index '#1' is not a number"},
      {"index,title\n0,\"One\n1,Two\n", "line 2: a quoted field does not end"},
      {"index,title\n1,One\n1,Two\n", "line 3: entry 1 is already on line 2"},
      {"index,title\n0,\"multi\nline\"\n1,\xFF\n", "line 4: the title is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    const std::string titles = tmp_.File("titles.csv");
    WriteFile(titles, Str(c.csv));
    const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--titles", titles});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The titles have to be checked in full before the output folder is made.
    EXPECT_FALSE(fs::exists(out_)) << "written despite the bad titles";
  }
  const std::string notImage = Entry(Str("GIF89a"), "cover.gif");
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--cover", notImage});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("is not a JPEG or PNG image"));
  EXPECT_FALSE(fs::exists(out_));
}

// The cover is a file, its header that of a PNG or JPEG, and at most
// 16 MiB; a device or FIFO is named unopened (reading /dev/zero failed with
// "Illegal seek", a FIFO waited for a writer), and a 3 GiB sparse "PNG" was
// copied whole.
TEST_F(Soundtrack, ACoverIsAnImageFileOfASaneSize) {
  Archive(PakBuilder().Add("a.ogg", t_.plainOgg));
  const std::string fifo = tmp_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, tmp_.File("fifo-link"));
  const std::string huge = Entry(PngImage(4000, 3000, 100), "huge.png");
  fs::resize_file(huge, uint64_t{3} << 30);
  Bytes noHeader = Str("\x89PNG\r\n\x1A\n");
  noHeader.resize(300, 0x5A);
  struct Case {
    std::string cover;
    std::string err;  // all of standard error; "" for a cover written
  } cases[] = {
      {Entry(JpegImage(true), "art.jpg"), ""},
      {Entry(noHeader, "bare.png"),
       "pakx: '" + tmp_.File("bare.png") + "' is not a PNG image: its header (IHDR) is missing or damaged; nothing "
       "written\n"},
      {Entry(PngImage(0, 2, 10), "empty.png"),
       "pakx: '" + tmp_.File("empty.png") + "' is not a PNG image: it says it is 0 by 2 pixels; nothing written\n"},
      {Entry(JpegImage(false), "frameless.jpg"),
       "pakx: '" + tmp_.File("frameless.jpg") + "' is not a JPEG image: no frame header (SOF) before its data; "
       "nothing written\n"},
      {huge, "pakx: '" + huge + "' is 3221225472 bytes; a cover may be at most 16 MiB (16777216 bytes); nothing "
             "written\n"},
      {"/dev/zero", "pakx: '/dev/zero' is a device, not an image file; nothing written\n"},
      {fifo, "pakx: '" + fifo + "' is a FIFO (named pipe), not an image file; nothing written\n"},
      {tmp_.File("fifo-link"),
       "pakx: '" + tmp_.File("fifo-link") + "' is not a file but a pipe or device; nothing written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cover);
    fs::remove_all(out_);
    const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--cover", c.cover, "-q"});
    EXPECT_EQ(r.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(ReadFile(In("cover.jpg")), JpegImage(true));
    } else {
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_FALSE(fs::exists(out_));
    }
  }
}

TEST_F(Soundtrack, ExistingFilesFollowTheCollisionPolicies) {
  Archive(PakBuilder().Add("a.ogg", t_.plainOgg).Add("b.wav", t_.plainWav));
  ASSERT_EQ(RunPakx({"soundtrack", archive_, "-o", out_}).exitCode, 0);
  const std::string track = In("1 - a.ogg");
  const Bytes first = ReadFile(track);
  WriteFile(track, Str("edited by hand"));

  Result r = RunPakx({"soundtrack", archive_, "-o", out_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("exists"));
  EXPECT_THAT(r.err, HasSubstr("nothing written; choose --overwrite or --skip-existing"));
  EXPECT_EQ(ReadFile(track), Str("edited by hand"));

  r = RunPakx({"soundtrack", archive_, "-o", out_, "--skip-existing"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(track), Str("edited by hand"));

  r = RunPakx({"soundtrack", archive_, "-o", out_, "--overwrite"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(track), first);
  EXPECT_EQ(FilesIn(U8Path(fs::path(out_) / "Gravemire")),
            (std::set<std::string>{"1 - a.ogg", "2 - b.wav", "Gravemire.m3u8", "!tags.m3u"}))
      << "a temporary file was left";
}

TEST_F(Soundtrack, BrokenAudioIsSkippedAndSaidSo) {
  Bytes cut(t_.plainOgg.begin(), t_.plainOgg.begin() + 100);  // ends within the headers
  Bytes noData(t_.plainWav.begin(), t_.plainWav.begin() + 36);  // fmt, no data chunk
  Archive(PakBuilder().Add("cut.ogg", cut).Add("good.ogg", t_.plainOgg).Add("nodata.wav", noData));
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("skipped entry 0 'cut.ogg': the Vorbis headers end early"));
  EXPECT_THAT(r.err, HasSubstr("skipped entry 2 'nodata.wav': no data chunk"));
  EXPECT_EQ(FilesIn(U8Path(fs::path(out_) / "Gravemire")),
            (std::set<std::string>{"1 - good.ogg", "Gravemire.m3u8", "!tags.m3u"}));
}

// list --long shows the comments the tracks carry; hostile packets are
// shown safely or not at all.
TEST_F(Soundtrack, ListShowsTheTagsTheTracksCarry) {
  PakBuilder b;
  b.Add("looped.ogg", t_.loopedOgg)
      .Add("listed.wav", t_.listedWav)
      .Add("plain.wav", t_.plainWav)
      .Add("past.ogg", WithCommentPacket(t_.plainOgg, CommentPacket(0xFFFFFF00u, "enc", 0, {})))
      .Add("millions.ogg", WithCommentPacket(t_.plainOgg, CommentPacket(3, "enc", 5000000, {"A=b"})))
      .Add("rude.ogg", WithCommentPacket(t_.plainOgg, CommentPacket(3, "enc", 3,
                                                                    {"title=\x1b[31mred\xFF\x07", "LOOPSTART=abc",
                                                                     "loopstart=9"})));
  Archive(b);
  const Result table = RunPakx({"list", "--long", archive_});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < table.out.size(); at = table.out.find('\n', at) + 1)
    lines.push_back(table.out.substr(at, table.out.find('\n', at) - at));
  ASSERT_EQ(lines.size(), 8u) << table.out;
  // The text of a row in the column whose heading ends where it ends.
  const auto under = [&](const std::string& line, const std::string& heading) {
    const std::size_t end = lines[0].find(heading) + heading.size();
    if (end > line.size() || line[end] != ' ') return std::string("(misaligned)");
    const std::size_t start = line.rfind(' ', end - 1) + 1;
    return line.substr(start, end - start);
  };
  EXPECT_THAT(lines[0], HasSubstr("  type                   loop  channels"));
  EXPECT_EQ(under(lines[1], "loop"), "4410+44100");
  EXPECT_EQ(under(lines[1], "channels"), "2");
  EXPECT_THAT(lines[1], ::testing::EndsWith("looped.ogg  title: Old"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("listed.wav  title: Old name"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("plain.wav"));
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(under(lines[i], "loop"), "-");
  for (int i : {4, 5}) {
    EXPECT_EQ(under(lines[i], "channels"), "2");
    EXPECT_THAT(lines[i], ::testing::EndsWith(".ogg"));
  }
  EXPECT_EQ(under(lines[6], "loop"), "?+");  // the first LOOPSTART
  EXPECT_THAT(lines[6], ::testing::EndsWith("rude.ogg  title: ?[31mred\xEF\xBF\xBD?"));

  const Result json = RunPakx({"list", "--long", "--json", archive_});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_THAT(json.out, ::testing::Not(HasSubstr("\x1b"))) << "a raw escape on the terminal";
  const nlohmann::json rows = nlohmann::json::parse(json.out);
  EXPECT_EQ(rows[0]["comments"]["LOOPSTART"], nlohmann::json::array({"4410"}));
  EXPECT_EQ(rows[0]["comments"]["LOOPLENGTH"], nlohmann::json::array({"44100"}));
  EXPECT_EQ(rows[0]["comments"]["TITLE"], nlohmann::json::array({"Old"}));
  EXPECT_EQ(rows[0]["comments"]["ALBUM"], nlohmann::json::array({"Old"}));
  EXPECT_EQ(rows[0]["title"], "Old");
  EXPECT_EQ(rows[1]["title"], "Old name");
  EXPECT_TRUE(rows[1]["comments"].is_null());
  EXPECT_TRUE(rows[2]["title"].is_null());
  for (int i : {3, 4}) {
    EXPECT_TRUE(rows[i]["comments"].is_null()) << rows[i];
    EXPECT_EQ(rows[i]["channels"], 2) << "the format is still shown";
  }
  EXPECT_EQ(rows[5]["title"], "\x1b[31mred\xEF\xBF\xBD\x07");
  EXPECT_EQ(rows[5]["comments"]["LOOPSTART"], nlohmann::json::array({"abc", "9"}));

  // CSV with --long has the title too, as its last column.
  const Result csv = RunPakx({"list", "--csv", "--long", archive_});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  std::vector<std::string> csvRows;
  for (std::size_t at = 0; at < csv.out.size(); at = csv.out.find('\n', at) + 1)
    csvRows.push_back(csv.out.substr(at, csv.out.find('\n', at) - at));
  ASSERT_EQ(csvRows.size(), 7u) << csv.out;
  EXPECT_EQ(csvRows[0], "index,name,offset,size,type,channels,sample_rate,duration_seconds,title");
  const std::vector<std::string> titles = {"Old", "Old name", "", "", "", "?[31mred\xEF\xBF\xBD?"};
  for (std::size_t i = 0; i < titles.size(); ++i)
    EXPECT_EQ(csvRows[i + 1].substr(csvRows[i + 1].rfind(',') + 1), titles[i]) << csvRows[i + 1];
  EXPECT_EQ(csvRows[1].substr(0, csvRows[1].rfind(',')),
            "0,looped.ogg," + std::to_string(b.DataOffsetOf(0)) + "," + std::to_string(t_.loopedOgg.size()) +
                ",ogg,2,44100,2.000")
      << "the columns before the title as they were";

  // soundtrack keeps what it can read and refuses what it cannot.
  const Result album = RunPakx({"soundtrack", archive_, "-o", out_});
  EXPECT_EQ(album.exitCode, 1);
  EXPECT_THAT(album.err, HasSubstr("skipped entry 3 'past.ogg': the comment packet's lengths run past its end"));
  EXPECT_THAT(album.err, HasSubstr("skipped entry 4 'millions.ogg': the comment packet's lengths run past its end"));
  // Its own title, made printable, names it.
  const Shell rude = Sh("vorbiscomment -l " + Quoted(In("4 - _[31mred\xEF\xBF\xBD_.ogg")));
  EXPECT_THAT(rude.out, HasSubstr("LOOPSTART=abc\nloopstart=9\nTITLE=?[31mred\xEF\xBF\xBD?\n"));
}

// A title too long for a file name is cut to the folder's limit (255 bytes
// here) at a character, keeping the number and the extension; the tags keep
// it whole, and the playlists list exactly the files written.
TEST_F(Soundtrack, LongTitlesAreCutToFitTheFolder) {
  Archive(PakBuilder()
              .Add("a.ogg", t_.plainOgg)
              .Add("b.ogg", t_.plainOgg)
              .Add("c.wav", t_.plainWav)
              .Add("d.ogg", t_.plainOgg));
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE9\x90\x98";  // 鐘: 3 bytes each
  struct Row {
    std::string title;
    std::string file;
  };
  const std::vector<Row> rows = {
      {std::string(300, 'x'), "1 - " + std::string(247, 'x') + ".ogg"},
      {cjk, "2 - " + cjk.substr(0, 82 * 3) + ".ogg"},
      // "é" would end at byte 248 of 247.
      {std::string(246, 'y') + "\xC3\xA9z", "3 - " + std::string(246, 'y') + ".wav"},
      {"short", "4 - short.ogg"},
  };
  std::string csv = "index,title\n";
  for (std::size_t i = 0; i < rows.size(); ++i) csv += std::to_string(i) + "," + rows[i].title + "\n";
  const std::string titles = tmp_.File("titles.csv");
  WriteFile(titles, Str(csv));
  const std::string longAlbum(300, 'A');
  for (const std::string& album : {std::string("Gravemire"), longAlbum}) {
    SCOPED_TRACE(album.size());
    fs::remove_all(out_);
    const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--titles", titles, "--album", album, "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string folderName = album.substr(0, 255);
    const std::string playlistName = album.substr(0, 250) + ".m3u8";
    EXPECT_EQ(FilesIn(out_), std::set<std::string>{folderName});
    const std::string folder = (fs::path(out_) / folderName).string();
    std::set<std::string> want = {playlistName, "!tags.m3u"};
    std::string m3u = "#EXTM3U\n";
    for (const Row& row : rows) {
      want.insert(row.file);
      EXPECT_LE(row.file.size(), 255u);
      m3u += "#EXTINF:" + std::string(row.file.back() == 'v' ? "1," : "2,") + row.title + "\n" + row.file + "\n";
    }
    EXPECT_EQ(FilesIn(folder), want);
    const Bytes playlist = ReadFile(folder + "/" + playlistName);
    EXPECT_EQ(std::string(playlist.begin(), playlist.end()), m3u);
    const Shell listed = Sh("vorbiscomment -l " + Quoted(folder + "/" + rows[0].file));
    EXPECT_THAT(listed.out, HasSubstr("TITLE=" + rows[0].title + "\n"));
  }
}

// A track that cannot be written is left out of the playlists, which are
// written after every track.
TEST_F(Soundtrack, ThePlaylistsListOnlyTheTracksWritten) {
  Archive(PakBuilder().Add("a.ogg", t_.plainOgg).Add("b.ogg", t_.plainOgg).Add("c.ogg", t_.plainOgg));
  ASSERT_EQ(RunPakx({"soundtrack", archive_, "-o", out_, "-q"}).exitCode, 0);
  // A folder in the place of track 2, with something in it: no file can be
  // renamed over it.
  fs::remove(In("2 - b.ogg"));
  fs::create_directory(In("2 - b.ogg"));
  WriteFile(In("2 - b.ogg") + "/mine", Str("keep"));
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--overwrite", "-q", "-j", jobs});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("2 - b.ogg"));
    const Bytes m3u = ReadFile(In("Gravemire.m3u8"));
    EXPECT_EQ(std::string(m3u.begin(), m3u.end()), "#EXTM3U\n#EXTINF:2,a\n1 - a.ogg\n#EXTINF:2,c\n3 - c.ogg\n");
    const Bytes tags = ReadFile(In("!tags.m3u"));
    const std::string text(tags.begin(), tags.end());
    EXPECT_THAT(text, HasSubstr("\r\n1 - a.ogg\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\n# %TITLE      c\r\n# %TRACK      3\r\n3 - c.ogg\r\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("b.ogg")));
  }
}

// A title keeps what is harmless inside "N - ....ogg"; only what no file
// name may hold is changed.
TEST_F(Soundtrack, TitlesKeepTheirNamesInsideTheNumberedName) {
  struct Row {
    std::string title;
    std::string file;
  };
  const std::vector<Row> rows = {
      {"CON", "1 - CON.ogg"},
      {"..hidden", "2 - ..hidden.ogg"},
      {"Wait...", "3 - Wait....ogg"},
      {"lpt1.txt", "4 - lpt1.txt.ogg"},
      {"a:b/c\\d*?", "5 - a_b_c_d__.ogg"},
      {"100% Pure", "6 - 100% Pure.ogg"},
  };
  PakBuilder b;
  std::string csv = "index,title\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    b.Add("t" + std::to_string(i) + ".ogg", t_.plainOgg);
    csv += std::to_string(i) + ",\"" + rows[i].title + "\"\n";
  }
  Archive(b);
  const std::string titles = tmp_.File("titles.csv");
  WriteFile(titles, Str(csv));
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--titles", titles, "--album", "CON", "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The album's folder is a whole name: a device name is changed there.
  const std::string folder = (fs::path(out_) / "_CON").string();
  std::set<std::string> want = {"_CON.m3u8", "!tags.m3u"};
  for (const Row& row : rows) want.insert(row.file);
  EXPECT_EQ(FilesIn(folder), want);
  for (const Row& row : rows) {
    const Shell listed = Sh("vorbiscomment -l " + Quoted(folder + "/" + row.file));
    EXPECT_THAT(listed.out, HasSubstr("TITLE=" + row.title + "\n"));
    EXPECT_THAT(listed.out, HasSubstr("ALBUM=CON\n"));
  }
  // A reader of !tags.m3u takes "# %TITLE    100% Pure" for the key
  // "TITLE    100": the key is closed by its mark.
  const Bytes tags = ReadFile(folder + "/!tags.m3u");
  const std::string text(tags.begin(), tags.end());
  EXPECT_THAT(text, HasSubstr("\r\n# %TITLE      CON\r\n# %TRACK      1\r\n1 - CON.ogg\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n# %TITLE%      100% Pure\r\n# %TRACK      6\r\n6 - 100% Pure.ogg\r\n"));
}

// exiftool as JSON: {"RIFF:Title": ..., "ID3v2_3:Title": ...}.
nlohmann::json Exiftool(const std::string& path, const std::string& tags) {
  const Shell r = Sh("exiftool -j -G1 " + tags + " " + Quoted(path));
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

// mediainfo's general track as JSON.
nlohmann::json Mediainfo(const std::string& path) {
  const Shell r = Sh("mediainfo --Output=JSON " + Quoted(path));
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_object() ? j["media"]["track"][0] : nlohmann::json::object();
}

// WAV INFO text as exiftool and mediainfo read it: Windows-1252, a
// character it lacks as '?'; the ID3 chunk has the whole text.
TEST_F(Soundtrack, WavInfoTextIsWindows1252) {
  struct Row {
    std::string title;
    std::string info;    // INAM as the readers show it
    bool latin1;         // mediainfo reads INFO as ISO-8859-1: only these show right there
  };
  const std::vector<Row> rows = {
      {"na\xC3\xAFve caf\xC3\xA9", "na\xC3\xAFve caf\xC3\xA9", true},
      {"\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x80\x93 5 \xE2\x82\xAC", "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x80\x93 5 \xE2\x82\xAC", false},
      {"\xE9\x90\x98\xE3\x81\xAE\xE9\x9F\xB3 bell", "??? bell", true},
      {"Plain", "Plain", true},
  };
  PakBuilder b;
  std::string csv = "index,title\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    b.Add("w" + std::to_string(i) + ".wav", t_.plainWav);
    csv += std::to_string(i) + "," + rows[i].title + "\n";
  }
  Archive(b);
  const std::string titles = tmp_.File("titles.csv");
  WriteFile(titles, Str(csv));
  const std::string album = "\xC3\x9Cnder";
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--titles", titles, "--album", album, "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.title);
    const std::string name = std::to_string(i + 1) + " - " + row.title + ".wav";
    const std::string path = (fs::path(out_) / album / name).string();
    const nlohmann::json e = Exiftool(path, "-RIFF:all -ID3:all");
    EXPECT_EQ(e.value("RIFF:Title", ""), row.info) << e.dump();
    EXPECT_EQ(e.value("RIFF:Product", ""), album);
    EXPECT_EQ(e.value("ID3v2_3:Title", ""), row.title);
    EXPECT_EQ(e.value("ID3v2_3:Album", ""), album);
    const nlohmann::json m = Mediainfo(path);
    if (row.latin1) {
      EXPECT_EQ(m.value("Title", ""), row.info) << m.dump();
    }
    EXPECT_EQ(m.value("OriginalSourceForm_Name", ""), album) << m.dump();  // IPRD
    EXPECT_EQ(m.value("Track", ""), row.title) << m.dump();                // TIT2
  }
}

// Every tag a music player looks for, read back by vorbiscomment and
// exiftool; the artist and the date only when given, never made up.
TEST_F(Soundtrack, ArtistDateTotalsAndDisc) {
  const Bytes ownArtist =
      WithCommentPacket(t_.plainOgg, CommentPacket(3, "enc", 2, {"ARTIST=Their own", "date=1990"}));
  Archive(PakBuilder().Add("own.ogg", ownArtist).Add("plain.ogg", t_.plainOgg).Add("beep.wav", t_.plainWav));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> ogg;     // in vorbiscomment -l of track 1, besides the title and numbers
    std::vector<std::string> absent;  // not in it
    std::map<std::string, std::string> wav;  // exiftool's view of track 3
    std::map<std::string, std::string> probe;  // ffprobe's view of track 1; "" for none
  };
  const std::vector<Case> cases = {
      {{},
       {"ARTIST=Their own", "date=1990", "TRACKTOTAL=3", "TOTALTRACKS=3", "DISCNUMBER=1"},
       {"ALBUMARTIST="},
       {{"ID3v2_3:Track", "3/3"}, {"ID3v2_3:PartOfSet", "1"}, {"ID3v2_3:Artist", ""}, {"RIFF:Artist", ""}},
       {{"track", "1"}, {"disc", "1"}, {"TRACKTOTAL", "3"}, {"ARTIST", "Their own"}, {"album_artist", ""}}},
      {{"--artist", "Zo\xC3\xAB Keating", "--date", "2024"},
       {"ARTIST=Zo\xC3\xAB Keating", "ALBUMARTIST=Zo\xC3\xAB Keating", "DATE=2024", "TRACKTOTAL=3", "TOTALTRACKS=3",
        "DISCNUMBER=1"},
       {"Their own", "date=1990"},
       {{"ID3v2_3:Track", "3/3"},
        {"ID3v2_3:PartOfSet", "1"},
        {"ID3v2_3:Artist", "Zo\xC3\xAB Keating"},
        {"ID3v2_3:Band", "Zo\xC3\xAB Keating"},
        {"ID3v2_3:Year", "2024"},
        {"RIFF:Artist", "Zo\xC3\xAB Keating"},
        {"RIFF:DateCreated", "2024"}},
       {{"track", "1"},
        {"disc", "1"},
        {"TOTALTRACKS", "3"},
        {"ARTIST", "Zo\xC3\xAB Keating"},
        {"album_artist", "Zo\xC3\xAB Keating"},
        {"DATE", "2024"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    fs::remove_all(out_);
    std::vector<std::string> args = {"soundtrack", archive_, "-o", out_, "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = RunPakx(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Shell listed = Sh("vorbiscomment -l " + Quoted(In("1 - own.ogg")));
    for (const std::string& line : c.ogg) EXPECT_THAT(listed.out, HasSubstr(line + "\n"));
    for (const std::string& text : c.absent) EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(text)));
    const Shell plain = Sh("vorbiscomment -l " + Quoted(In("2 - plain.ogg")));
    EXPECT_EQ(plain.out.find("ARTIST=") != std::string::npos, !c.options.empty()) << plain.out;
    const Shell probe = Sh("ffprobe -v error -show_entries stream_tags -of json " + Quoted(In("1 - own.ogg")));
    const nlohmann::json p = nlohmann::json::parse(probe.out, nullptr, false);
    ASSERT_TRUE(p.is_object()) << probe.out;
    const nlohmann::json streamTags = p["streams"][0].value("tags", nlohmann::json::object());
    for (const auto& [tag, value] : c.probe) EXPECT_EQ(streamTags.value(tag, ""), value) << tag << " in " << probe.out;
    const nlohmann::json e = Exiftool(In("3 - beep.wav"), "-RIFF:all -ID3:all");
    for (const auto& [tag, value] : c.wav) {
      const nlohmann::json v = e.value(tag, nlohmann::json(""));
      EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), value) << tag << " in " << e.dump();
    }
  }
  // A date that is not a year is refused before anything is written.
  for (const char* date : {"99", "19999", "20x4", "2024-05-01", ""}) {
    SCOPED_TRACE(date);
    const Result r = RunPakx({"soundtrack", archive_, "-o", tmp_.File("none"), "--date", date});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr("pakx: --date: the date '" + std::string(date) +
                                 "' is not a year of four digits (YYYY)"));
    EXPECT_FALSE(fs::exists(tmp_.File("none")));
  }
}

// "512 bytes", "10.2 MiB": as pakx's summary lines give amounts.
std::string Amount(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  char b[32];
  std::snprintf(b, sizeof b, bytes < (1u << 20) ? "%.1f KiB" : "%.1f MiB",
                static_cast<double>(bytes) / (bytes < (1u << 20) ? 1024 : 1024 * 1024));
  return b;
}

// Like extract, soundtrack ends with a line on standard error that says
// what it wrote where, unless -q.
TEST_F(Soundtrack, EndsWithASummaryLine) {
  Bytes cut(t_.plainOgg.begin(), t_.plainOgg.begin() + 100);
  Archive(Album().Add("cut.ogg", cut));
  const std::string cover = Entry(t_.png, "art.png");
  const std::string folder = (fs::path(out_) / "Gravemire").string();
  const auto trackBytes = [&] {
    uint64_t n = 0;
    for (const std::string& f : FilesIn(folder))
      if (f[0] >= '1' && f[0] <= '9') n += fs::file_size(fs::path(folder) / f);
    return n;
  };
  struct Case {
    bool fresh;  // into no folder; else over the last case's files
    std::vector<std::string> options;
    std::string line;  // with {bytes} for the tracks' size; "" none
  };
  const std::vector<Case> cases = {
      {true, {"-q"}, ""},
      {true, {}, "wrote 5 tracks, {bytes}, 'Gravemire.m3u8' and '!tags.m3u' to " + folder + "; 1 failed"},
      {false, {"--skip-existing"}, "wrote 0 tracks, 0 bytes, to " + folder + "; 7 skipped; 1 failed"},
      {false, {"--overwrite", "--cover", cover},
       "wrote 5 tracks, {bytes}, 'cover.png', 'Gravemire.m3u8' and '!tags.m3u' to " + folder + "; 1 failed"},
      {false, {"--skip-existing", "--quiet"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    if (c.fresh) fs::remove_all(out_);
    std::vector<std::string> args = {"soundtrack", archive_, "-o", out_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = RunPakx(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the cut entry
    EXPECT_EQ(r.out, "");
    std::string want = "pakx: skipped entry 1 'notes.txt': not Ogg Vorbis or WAV\n"
                       "pakx: skipped entry 6 'cut.ogg': the Vorbis headers end early\n";
    if (!c.line.empty()) {
      std::string line = c.line;
      if (const std::size_t at = line.find("{bytes}"); at != std::string::npos)
        line.replace(at, 7, Amount(trackBytes()));
      want += "pakx: " + line + "\n";
    }
    EXPECT_EQ(r.err, want);
  }
  // Only the playlist for one track: "and" before the one name.
  fs::remove_all(out_);
  Archive(PakBuilder().Add("a.ogg", t_.plainOgg));
  fs::create_directories(folder);
  WriteFile(folder + "/!tags.m3u", Str("mine"));
  const Result one = RunPakx({"soundtrack", archive_, "-o", out_, "--skip-existing"});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.err, "pakx: wrote 1 track, " + Amount(trackBytes()) + ", and 'Gravemire.m3u8' to " + folder +
                         "; 1 skipped\n");
  EXPECT_EQ(ReadFile(folder + "/!tags.m3u"), Str("mine"));
}

// The titles file a user starts from is `list --csv --long`, title column
// and all: read back, it gives the same titles, formulas disarmed and all.
TEST_F(Soundtrack, ListCsvIsATitlesFile) {
  PakBuilder b;
  const std::vector<std::string> titles = {"=1+1", "Boss, \"Final\"", "-2 Intro"};
  for (std::size_t i = 0; i < titles.size(); ++i)
    b.Add("t" + std::to_string(i) + ".ogg",
          WithCommentPacket(t_.plainOgg, CommentPacket(3, "enc", 1, {"TITLE=" + titles[i]})));
  Archive(b);
  const Result csv = RunPakx({"list", "--csv", "--long", archive_});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  EXPECT_THAT(csv.out, HasSubstr(",'=1+1\n"));
  EXPECT_THAT(csv.out, HasSubstr(",\"Boss, \"\"Final\"\"\"\n"));
  const std::string file = tmp_.File("titles.csv");
  WriteFile(file, Str(csv.out));
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "--titles", file, "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Bytes m3u = ReadFile(In("Gravemire.m3u8"));
  EXPECT_EQ(std::string(m3u.begin(), m3u.end()),
            "#EXTM3U\n#EXTINF:2,=1+1\n1 - =1+1.ogg\n#EXTINF:2,Boss, \"Final\"\n2 - Boss, _Final_.ogg\n"
            "#EXTINF:2,-2 Intro\n3 - -2 Intro.ogg\n");
}

// ---- rendered albums ----------------------------------------------------------

// Signed 16-bit samples, little-endian, of raw PCM text.
std::vector<int32_t> Samples16(const std::string& raw) {
  std::vector<int32_t> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                        static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  return out;
}

// A rendered file's samples at 16 bits, by sox (24-bit files read at 32 bits
// without dither, then taken down by 16 bits).
std::vector<int32_t> Rendered16(const std::string& path, bool bits24) {
  if (!bits24) return Samples16(Sh("sox -D " + Quoted(path) + " -t raw -e signed -b 16 -").out);
  const std::string raw = Sh("sox -D " + Quoted(path) + " -t raw -e signed -b 32 -").out;
  std::vector<int32_t> out(raw.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(raw[4 * i + b]);
    out[i] = static_cast<int32_t>(v) / 65536;
  }
  return out;
}

// The value of "KEY=" in a listing of "KEY=value" lines.
std::string Tag(const std::string& listing, const std::string& key) {
  std::size_t at = 0;
  while ((at = listing.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || listing[at - 1] == '\n' || listing[at - 1] == ' ') {
      const std::size_t from = at + key.size() + 1;
      return listing.substr(from, listing.find('\n', from) - from);
    }
    at += key.size();
  }
  return "";
}

class RenderedAlbum : public ::testing::Test {
 protected:
  static constexpr uint64_t kFrames = 88200;  // 2 s at 44.1 kHz, stereo
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(RequireTools(
        {"sox", "soxi", "oggenc", "oggdec", "vorbiscomment", "metaflac", "ffprobe", "ffmpeg", "loudgain", "mpv", "convert",
         "exiftool"}));
    static paktest::TempDir dir;
    const auto f = [&](const char* name) { return Quoted(dir.File(name)); };
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 -e signed " + f("tone.wav") + " synth 2 sine 440 sine 557 gain -3").code, 0);
    ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 -e signed " + f("quiet.wav") + " synth 2 sine 300 gain -20").code, 0);
    ASSERT_EQ(Sh("oggenc -Q -q 4 -o " + f("tone.ogg") + " " + f("tone.wav")).code, 0);
    ASSERT_EQ(Sh("oggenc -Q -q 4 -o " + f("quiet.ogg") + " " + f("quiet.wav")).code, 0);
    const Bytes tone = ReadFile(dir.File("tone.ogg"));
    const auto tagged = [&](std::vector<std::string> comments) {
      return WithCommentPacket(tone, CommentPacket(3, "enc", static_cast<uint32_t>(comments.size()), comments));
    };
    tracks_ = {
        tagged({"TITLE=Looped", "LOOPSTART=4410", "LOOPLENGTH=44100"}),
        ReadFile(dir.File("quiet.ogg")),
        tagged({"TITLE=Past the end", "LOOPSTART=80000", "LOOPLENGTH=44100"}),
        tagged({"TITLE=Empty", "LOOPSTART=100", "LOOPLENGTH=0"}),
    };
    decoded_.clear();
    for (const Bytes& t : tracks_) {
      WriteFile(dir.File("entry.ogg"), t);
      decoded_.push_back(Samples16(Sh("oggdec -Q -R -o - " + f("entry.ogg")).out));
    }
  }

  std::string Archive() {
    PakBuilder b;
    const char* names[] = {"looped.ogg", "quiet.ogg", "past.ogg", "empty.ogg"};
    for (std::size_t k = 0; k < tracks_.size(); ++k) b.Add(names[k], tracks_[k]);
    WriteFile(archive_, b.Build());
    return archive_;
  }
  std::string In(const std::string& name) const { return (fs::path(out_) / "Gravemire" / name).string(); }
  // The album of the archive's tracks, afresh, with these options.
  Result Render(const std::vector<std::string>& options) {
    fs::remove_all(out_);
    std::vector<std::string> args = {"soundtrack", Archive(), "-o", out_, "-q"};
    args.insert(args.end(), options.begin(), options.end());
    return RunPakx(args);
  }

  static inline std::vector<Bytes> tracks_;
  static inline std::vector<std::vector<int32_t>> decoded_;  // oggdec's samples of each entry
  paktest::TempDir tmp_;
  std::string archive_ = tmp_.File("02");
  std::string out_ = tmp_.File("out");
};

// Each track's rendered samples against the decoded entry's segments put
// together (the fade as its raised cosine over the loop going on), the
// lengths exact, a loop that lies played once with a warning, the loop tags
// gone, the playlist with the rendered lengths, and a real player through it.
TEST_F(RenderedAlbum, LoopsFadesEndingsAndLyingLoops) {
  struct Segment {
    uint64_t from, to;
  };
  struct Track {
    std::string file;
    std::vector<Segment> segments;  // of the decoded entry, frames
    uint64_t fadeAt, fadeFrames;    // in the result
  };
  struct Case {
    std::vector<std::string> options;
    std::string extension;
    bool bits24;
    std::vector<Track> tracks;
    std::string playlist;
  };
  const uint64_t n = kFrames;
  const std::vector<Case> cases = {
      {{"--format", "flac", "--fade", "1"},
       ".flac",
       false,
       {{"1 - Looped", {{0, 48510}, {4410, 48510}, {4410, 48510}}, 92610, 44100},
        {"2 - quiet", {{0, n}}, 0, 0},
        {"3 - Past the end", {{0, n}}, 0, 0},
        {"4 - Empty", {{0, n}}, 0, 0}},
       "#EXTM3U\n#EXTINF:3,Looped\n1 - Looped.flac\n#EXTINF:2,quiet\n2 - quiet.flac\n"
       "#EXTINF:2,Past the end\n3 - Past the end.flac\n#EXTINF:2,Empty\n4 - Empty.flac\n"},
      // Three loops, then what follows the loop's end.
      {{"--format", "wav", "--bits", "24", "--loops", "3", "--ending"},
       ".wav",
       true,
       {{"1 - Looped", {{0, 48510}, {4410, 48510}, {4410, 48510}, {48510, n}}, 0, 0},
        {"2 - quiet", {{0, n}}, 0, 0},
        {"3 - Past the end", {{0, n}}, 0, 0},
        {"4 - Empty", {{0, n}}, 0, 0}},
       "#EXTM3U\n#EXTINF:4,Looped\n1 - Looped.wav\n#EXTINF:2,quiet\n2 - quiet.wav\n"
       "#EXTINF:2,Past the end\n3 - Past the end.wav\n#EXTINF:2,Empty\n4 - Empty.wav\n"},
      // The defaults: two loops and ten seconds of fade, the loop going round
      // under it.
      {{"--format", "flac"},
       ".flac",
       false,
       {{"1 - Looped", {{0, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510},
                        {4410, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510}, {4410, 48510}},
         92610, 441000},
        {"2 - quiet", {{0, n}}, 0, 0},
        {"3 - Past the end", {{0, n}}, 0, 0},
        {"4 - Empty", {{0, n}}, 0, 0}},
       "#EXTM3U\n#EXTINF:12,Looped\n1 - Looped.flac\n#EXTINF:2,quiet\n2 - quiet.flac\n"
       "#EXTINF:2,Past the end\n3 - Past the end.flac\n#EXTINF:2,Empty\n4 - Empty.flac\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const Result r = Render(c.options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err,
              "pakx: entry 2 'past.ogg': its loop (samples 80000 to 124100) ends past the track's 88200 samples; "
              "rendered once, as it is\n"
              "pakx: entry 3 'empty.ogg': its loop tags (LOOPSTART=100, LOOPLENGTH=0) give no loop to play; rendered "
              "once, as it is\n");
    for (std::size_t k = 0; k < c.tracks.size(); ++k) {
      const Track& t = c.tracks[k];
      SCOPED_TRACE(t.file);
      const std::string path = In(t.file + c.extension);
      // The samples the track should have: its segments, faded.
      std::vector<int32_t> want;
      const std::vector<int32_t>& src = decoded_[k];
      for (const Segment& s : t.segments) want.insert(want.end(), src.begin() + 2 * s.from, src.begin() + 2 * s.to);
      uint64_t frames = want.size() / 2;
      if (t.fadeFrames != 0) {
        ASSERT_EQ(frames, t.fadeAt + t.fadeFrames);
        for (uint64_t i = 0; i < t.fadeFrames; ++i) {
          const double gain = 0.5 * (1 + std::cos(3.14159265358979323846 * static_cast<double>(i) / t.fadeFrames));
          for (int ch = 0; ch < 2; ++ch) {
            int32_t& v = want[2 * (t.fadeAt + i) + ch];
            v = static_cast<int32_t>(std::lround(v * gain));
          }
        }
      }
      EXPECT_EQ(Sh("soxi -s " + Quoted(path)).out, std::to_string(frames) + "\n");
      if (c.extension == ".flac") {
        // flac's own test decodes it and holds the samples to STREAMINFO's MD5.
        const Shell tested = Sh("flac -s -t " + Quoted(path));
        EXPECT_EQ(tested.code, 0) << tested.out;
        EXPECT_EQ(tested.out, "");
      }
      const std::vector<int32_t> got = Rendered16(path, c.bits24);
      ASSERT_EQ(got.size(), want.size());
      // Dither and rounding move a sample by a step or two; a seam one
      // sample off moves it by thousands.
      std::size_t worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i)
        if (std::abs(got[i] - want[i]) > std::abs(got[worst] - want[worst])) worst = i;
      EXPECT_LE(std::abs(got[worst] - want[worst]), 3) << "at frame " << worst / 2;
      const std::string tags = c.extension == ".flac" ? Sh("metaflac --export-tags-to=- " + Quoted(path)).out
                                                       : Sh("ffprobe -v error -show_entries format_tags -of "
                                                            "default=noprint_wrappers=1:nokey=0 " + Quoted(path)).out;
      EXPECT_THAT(tags, ::testing::Not(HasSubstr("LOOP"))) << tags;
      const bool flac = c.extension == ".flac";
      EXPECT_THAT(tags, HasSubstr(flac ? "TRACKTOTAL=4" : "TAG:track=" + std::to_string(k + 1))) << tags;
      EXPECT_EQ(Tag(tags, flac ? "TITLE" : "TAG:title"), t.file.substr(4)) << tags;
    }
    const Bytes m3u = ReadFile(In("Gravemire.m3u8"));
    EXPECT_EQ(std::string(m3u.begin(), m3u.end()), c.playlist);
    // Rendered tracks no longer loop: no tag file for looping players.
    EXPECT_FALSE(fs::exists(In("!tags.m3u")));
    const Shell played = Sh("mpv --no-config --ao=null --ao-null-untimed --vo=null --really-quiet " + Quoted(In("Gravemire.m3u8")));
    EXPECT_EQ(played.code, 0) << played.out;
  }
}

// ReplayGain 2.0 in every format, against loudgain's reading of the same
// files; none with --no-replaygain.
TEST_F(RenderedAlbum, ReplayGainAsLoudgainMeasuresIt) {
  struct Case {
    std::vector<std::string> options;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {{"--format", "flac", "--fade", "1"}, ".flac"},
      {{"--format", "wav", "--fade", "1"}, ".wav"},
      {{}, ".ogg"},
  };
  const std::vector<std::string> files = {"1 - Looped", "2 - quiet", "3 - Past the end", "4 - Empty"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const Result r = Render(c.options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string paths;
    for (const std::string& f : files) paths += " " + Quoted(In(f + c.extension));
    // loudgain -s s (no tags written) -O: tab-separated, a line per file and one for the album;
    // the gain is the ninth column, the true peak the fourth.
    const Shell measured = Sh("loudgain -q -s s -O -a" + paths + " | grep -v '^File'");
    ASSERT_EQ(measured.code, 0) << measured.out;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(measured.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find('\t') == std::string::npos) continue;
      std::vector<std::string> cols;
      std::istringstream fields(line);
      for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
      rows.push_back(cols);
    }
    ASSERT_EQ(rows.size(), files.size() + 1) << measured.out;
    const double albumGain = std::stod(rows.back()[8]);
    const double albumPeak = std::stod(rows.back()[3]);
    for (std::size_t k = 0; k < files.size(); ++k) {
      SCOPED_TRACE(files[k]);
      const std::string path = In(files[k] + c.extension);
      // WAV: the ID3 chunk's TXXX frames as exiftool reads them, "(KEY) value".
      const std::string tags =
          c.extension == ".flac" ? Sh("metaflac --export-tags-to=- " + Quoted(path)).out
          : c.extension == ".wav"
              ? Sh("exiftool -s3 -a -UserDefinedText " + Quoted(path) + " | sed -E 's/^\\(([A-Z_]+)\\) /\\1=/'").out
              : Sh("vorbiscomment -l " + Quoted(path)).out;
      ASSERT_THAT(tags, HasSubstr("REPLAYGAIN_TRACK_GAIN=")) << tags;
      EXPECT_THAT(Tag(tags, "REPLAYGAIN_TRACK_GAIN"), ::testing::EndsWith(" dB"));
      EXPECT_NEAR(std::stod(Tag(tags, "REPLAYGAIN_TRACK_GAIN")), std::stod(rows[k][8]), 0.1) << tags;
      EXPECT_NEAR(std::stod(Tag(tags, "REPLAYGAIN_TRACK_PEAK")), std::stod(rows[k][3]), 0.001) << tags;
      EXPECT_NEAR(std::stod(Tag(tags, "REPLAYGAIN_ALBUM_GAIN")), albumGain, 0.1) << tags;
      EXPECT_NEAR(std::stod(Tag(tags, "REPLAYGAIN_ALBUM_PEAK")), albumPeak, 0.001) << tags;
    }
    // The quiet track is lifted, the loud ones lowered.
    EXPECT_GT(std::stod(rows[1][8]), 0);
    EXPECT_LT(std::stod(rows[0][8]), 0);
  }
  fs::remove_all(out_);
  const Result none = RunPakx({"soundtrack", Archive(), "-o", out_, "-q", "--format", "flac", "--no-replaygain"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_THAT(Sh("metaflac --export-tags-to=- " + Quoted(In("2 - quiet.flac"))).out,
              ::testing::Not(HasSubstr("REPLAYGAIN")));
}

// pakx writes FLAC in one pass (each track encoded once, its head put before
// the frames once the album is measured); the page writes it in two
// (measure, then write). Both must give the same files: pakx's against the
// two-pass writer over the same entries, byte for byte, and every file
// sound by flac's own test with its true MD5.
TEST_F(RenderedAlbum, FlacTheSameAsTheTwoPassWriter) {
  const std::string png = tmp_.File("cover.png");
  ASSERT_EQ(Sh("convert -size 30x20 xc:red " + Quoted(png)).code, 0);
  struct Case {
    std::vector<std::string> options;
    audio::TrackOptions track;
    std::string artist, date;
    bool cover;
  };
  const auto flac = [](unsigned loops, double fade, bool ending, unsigned bits, bool gain) {
    audio::TrackOptions o;
    o.format = audio::TrackFormat::Flac;
    o.render = {loops, fade, ending};
    o.bits = bits;
    o.replayGain = gain;
    return o;
  };
  const std::vector<Case> cases = {
      {{"--fade", "1"}, flac(2, 1, false, 16, true), "", "", false},
      {{"--loops", "3", "--bits", "24", "--no-replaygain", "--fade", "0.5"}, flac(3, 0.5, false, 24, false), "", "", false},
      {{"--ending", "--artist", "Studio", "--date", "2001", "--cover", png}, flac(2, 0, true, 16, true), "Studio",
       "2001", true},
  };
  const std::vector<std::string> titles = {"Looped", "quiet", "Past the end", "Empty"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> options = {"--format", "flac"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Result r = Render(options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The two passes over the same entries.
    std::vector<audio::TrackMeasure> measures;
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      audio::MemorySource source(tracks_[k]);
      audio::TrackOptions o = c.track;
      o.seed = audio::TrackSeed(static_cast<uint32_t>(k), tracks_[k].size());
      measures.push_back(audio::MeasureTrack(source, o));
    }
    std::vector<const audio::TrackMeasure*> all;
    for (const audio::TrackMeasure& m : measures) all.push_back(&m);
    const std::optional<audio::Gain> album = audio::AlbumGain(all);
    const std::optional<libpak::Picture> cover = libpak::ReadPicture(ReadFile(png));
    ASSERT_TRUE(cover.has_value());
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      SCOPED_TRACE(titles[k]);
      audio::MemorySource source(tracks_[k]);
      audio::TrackOptions o = c.track;
      o.seed = audio::TrackSeed(static_cast<uint32_t>(k), tracks_[k].size());
      libpak::TrackTags tags{titles[k], "Gravemire", static_cast<uint32_t>(k + 1), 4, c.artist, c.date,
                             audio::TrackGainTags(measures[k], album), true};
      if (c.cover) tags.cover = &*cover;
      struct Collect final : audio::Sink {
        void Write(const unsigned char* b, std::size_t n) override { bytes.insert(bytes.end(), b, b + n); }
        Bytes bytes;
      } expected;
      audio::WriteTrack(source, measures[k], o, tags, expected);
      const std::string path = In(std::to_string(k + 1) + " - " + titles[k] + ".flac");
      const Bytes written = ReadFile(path);
      EXPECT_EQ(written.size(), expected.bytes.size());
      EXPECT_TRUE(written == expected.bytes) << path;
      EXPECT_EQ(Sh("flac -s -t " + Quoted(path)).code, 0);
      const std::string md5 = Sh("metaflac --show-md5sum " + Quoted(path)).out;
      EXPECT_NE(md5, "00000000000000000000000000000000\n");
      const std::string raw = Sh("flac -s -d -c --force-raw-format --endian=little --sign=signed " + Quoted(path) +
                                 " | md5sum | cut -c1-32").out;
      EXPECT_EQ(md5, raw);
    }
  }
}

// The first pass keeps each FLAC track's frames in a scratch file per
// thread, not per track: two hundred tracks under a limit of 64 open files
// are all written, whole.
TEST_F(RenderedAlbum, ManyFlacTracksUnderALowLimitOfOpenFiles) {
  PakBuilder b;
  for (int k = 0; k < 200; ++k) b.Add("t" + std::to_string(k) + ".ogg", tracks_[1]);
  WriteFile(archive_, b.Build());
  // Eight threads, whatever the machine has: eight scratch files.
  const Shell r = Sh("ulimit -n 64 && " + Quoted(PAKX_EXE) + " soundtrack " + Quoted(archive_) + " -q -j 8 -o " +
                     Quoted(out_) + " --format flac 2>&1; echo \"exit $?\"");
  EXPECT_THAT(r.out, ::testing::EndsWith("exit 0\n")) << r.out;
  std::size_t flacs = 0;
  for (const auto& f : fs::directory_iterator(fs::path(out_) / "Gravemire"))
    if (f.path().extension() == ".flac") ++flacs;
  EXPECT_EQ(flacs, 200u);
  for (const char* name : {"001 - t0.flac", "100 - t99.flac", "200 - t199.flac"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Sh("flac -s -t " + Quoted(In(name))).code, 0);
    // oggdec's samples, the dither's step apart.
    const std::vector<int32_t> got =
        Samples16(Sh("flac -s -d -c --force-raw-format --endian=little --sign=signed " + Quoted(In(name))).out);
    ASSERT_EQ(got.size(), decoded_[1].size());
    int32_t most = 0;
    for (std::size_t i = 0; i < got.size(); ++i) most = std::max(most, std::abs(got[i] - decoded_[1][i]));
    EXPECT_LE(most, 2);
  }
}

// Scratch files that cannot be made (more threads than open files may be):
// said, and nothing written.
TEST_F(RenderedAlbum, ScratchFilesThatCannotBeMadeWriteNothing) {
  // UBSan checks a virtual call with a pipe of its own, which it cannot
  // open once pakx has used every file it may: a report of its own instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers need open files of their own";
#endif
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need open files of their own";
#endif
  PakBuilder b;
  for (int k = 0; k < 70; ++k) b.Add("t" + std::to_string(k) + ".ogg", tracks_[1]);
  WriteFile(archive_, b.Build());
  fs::create_directories(out_);
  const Shell r = Sh("ulimit -n 32 && " + Quoted(PAKX_EXE) + " soundtrack " + Quoted(archive_) + " -q -j 64 -o " +
                     Quoted(out_) + " --format flac 2>&1; echo \"exit $?\"");
  EXPECT_EQ(r.out, "pakx: cannot create a scratch file in '" + out_ +
                       "': Too many open files; nothing written\nexit 1\n");
  EXPECT_TRUE(fs::is_empty(out_));
}

// Interrupted while the first pass encodes (its scratch files open), pakx
// says so and leaves nothing: no album folder, no temporary beside it.
TEST_F(RenderedAlbum, InterruptedFlacLeavesNothing) {
  PakBuilder b;
  for (int k = 0; k < 300; ++k) b.Add("t" + std::to_string(k) + ".ogg", tracks_[0]);
  WriteFile(archive_, b.Build());
  fs::create_directories(out_);
  const std::string errPath = tmp_.File("err");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen(errPath.c_str(), "w", stderr)) _exit(127);
    execl(PAKX_EXE, PAKX_EXE, "soundtrack", archive_.c_str(), "-q", "-o", out_.c_str(), "--format", "flac",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // SIGINT once pakx holds a file without a name open: the first pass is on.
  bool scratch = false;
  for (int i = 0; i < 2000 && !scratch; ++i) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.find("(deleted)") != std::string::npos) scratch = true;
    }
    if (!scratch) usleep(5000);
  }
  EXPECT_TRUE(scratch) << "pakx kept no scratch file open";
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  const Bytes err = ReadFile(errPath);
  EXPECT_EQ(std::string(err.begin(), err.end()), "pakx: interrupted; nothing written\n");
  EXPECT_TRUE(fs::is_empty(out_)) << "something is left in " << out_;
}

// What does not go together is refused before anything is written.
TEST_F(RenderedAlbum, RenderOptionsWithoutARenderedFormat) {
  const std::vector<std::vector<std::string>> cases = {{"--loops", "3"}, {"--fade", "2"}, {"--ending"}, {"--bits", "24"}};
  for (const auto& options : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args = {"soundtrack", Archive(), "-o", out_};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = RunPakx(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "pakx: --loops, --fade, --ending and --bits are for rendered tracks: add --format flac or "
                     "--format wav\n");
    EXPECT_FALSE(fs::exists(out_));
  }
  const Result both = RunPakx({"soundtrack", Archive(), "-o", out_, "--format", "flac", "--ending", "--fade", "3"});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_THAT(both.err, HasSubstr("excludes"));
  const Result unknown = RunPakx({"soundtrack", Archive(), "-o", out_, "--format", "ogg"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_THAT(unknown.err, HasSubstr("pakx: --format: ogg not in {native,flac,wav}\n"));
  EXPECT_FALSE(fs::exists(out_));
  // A cover within soundtrack's 16 MiB but past what FLAC's picture block holds.
  const std::string huge = tmp_.File("huge.png");
  WriteFile(huge, PngImage(4, 2, (16u << 20) - 33));  // 16 MiB exactly
  const Result big = RunPakx({"soundtrack", Archive(), "-o", out_, "--format", "flac", "--cover", huge});
  EXPECT_EQ(big.exitCode, 2);
  EXPECT_EQ(big.err, "pakx: '" + huge + "' is " + std::to_string(fs::file_size(huge)) +
                         " bytes, more than FLAC's picture block holds (16 MiB less its header); nothing written\n");
  EXPECT_FALSE(fs::exists(out_));
}

// The cover in every file that can hold one, read back by metaflac and
// ffmpeg equal to the image given; a cover larger than an Ogg page makes
// the comment packet take several pages, and the stream stays whole.
TEST_F(RenderedAlbum, CoverEmbeddedInEveryFormat) {
  const std::string png = tmp_.File("big.png"), jpeg = tmp_.File("small.jpg");
  ASSERT_EQ(Sh("convert -size 200x150 xc: +noise Random " + Quoted(png)).code, 0);
  ASSERT_EQ(Sh("convert -size 40x30 xc:blue " + Quoted(jpeg)).code, 0);
  ASSERT_GT(fs::file_size(png), 65536u);
  struct Case {
    std::vector<std::string> options;
    std::string image, extension, mime, size;
  };
  const std::vector<Case> cases = {
      {{}, png, ".ogg", "image/png", "200x150"},
      {{"--format", "flac", "--fade", "1"}, png, ".flac", "image/png", "200x150"},
      {{"--format", "wav", "--fade", "1"}, jpeg, ".wav", "image/jpeg", "40x30"},
      {{"--format", "flac", "--fade", "1"}, jpeg, ".flac", "image/jpeg", "40x30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " " + c.mime);
    std::vector<std::string> options = {"--cover", c.image};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Result r = Render(options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Bytes image = ReadFile(c.image);
    EXPECT_EQ(ReadFile(In(c.mime == "image/png" ? "cover.png" : "cover.jpg")), image);
    for (const char* name : {"1 - Looped", "2 - quiet"}) {
      SCOPED_TRACE(name);
      const std::string path = In(name + c.extension);
      const std::string copy = tmp_.File("picture");
      fs::remove(copy);
      ASSERT_EQ(Sh("ffmpeg -v error -i " + Quoted(path) + " -map 0:v -c copy -f image2pipe " + Quoted(copy)).code, 0);
      EXPECT_EQ(ReadFile(copy), image) << "ffmpeg's attached picture";
      const std::string streams = Sh("ffprobe -v error -show_streams " + Quoted(path)).out;
      EXPECT_THAT(streams, HasSubstr("DISPOSITION:attached_pic=1"));
      if (c.extension == ".flac") {
        fs::remove(copy);
        ASSERT_EQ(Sh("metaflac --export-picture-to=" + Quoted(copy) + " " + Quoted(path)).code, 0);
        EXPECT_EQ(ReadFile(copy), image) << "metaflac's picture";
        const std::string listed = Sh("metaflac --list --block-type=PICTURE " + Quoted(path)).out;
        EXPECT_THAT(listed, HasSubstr("type: 3 (Cover (front))"));
        EXPECT_THAT(listed, HasSubstr("MIME type: " + c.mime));
        const std::size_t x = c.size.find('x');
        EXPECT_THAT(listed, HasSubstr("width: " + c.size.substr(0, x) + "\n"));
        EXPECT_THAT(listed, HasSubstr("height: " + c.size.substr(x + 1) + "\n"));
      }
      if (c.extension == ".ogg") {
        const Shell info = Sh("ogginfo " + Quoted(path));
        EXPECT_EQ(info.code, 0) << info.out;
        EXPECT_THAT(info.out, ::testing::Not(HasSubstr("WARNING"))) << info.out;
        const Bytes written = ReadFile(path);
        for (const OggPage& p : Pages(written)) EXPECT_TRUE(p.crcGood);
        EXPECT_GT(Pages(written).size(), Pages(tracks_[0]).size()) << "the comments on more pages";
      }
    }
  }
}

// A WAV entry's loop is its smpl chunk's first (the end there is the last
// sample played): rendered as tagged Ogg tracks are, the samples within a
// dither step of the entry's own.
TEST_F(RenderedAlbum, WavSmplLoop) {
  const std::string wav = tmp_.File("tone.wav");
  ASSERT_EQ(Sh("sox -n -r 44100 -c 2 -b 16 -e signed " + Quoted(wav) + " synth 2 sine 330 sine 495 gain -3").code, 0);
  Bytes entry = ReadFile(wav);
  Bytes smpl(60, 0);
  SetU32(smpl, 28, 1);           // one loop
  SetU32(smpl, 36 + 8, 4410);    // its first sample
  SetU32(smpl, 36 + 12, 48509);  // its last
  const Bytes header = Str("smpl");
  entry.insert(entry.end(), header.begin(), header.end());
  Bytes size(4);
  SetU32(size, 0, 60);
  entry.insert(entry.end(), size.begin(), size.end());
  entry.insert(entry.end(), smpl.begin(), smpl.end());
  SetU32(entry, 4, static_cast<uint32_t>(entry.size() - 8));
  WriteFile(archive_, PakBuilder().Add("looped.wav", entry).Build());
  fs::remove_all(out_);
  const Result r = RunPakx({"soundtrack", archive_, "-o", out_, "-q", "--format", "flac", "--fade", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<int32_t> src = Samples16(Sh("sox " + Quoted(wav) + " -t raw -").out);
  ASSERT_EQ(src.size(), 2 * kFrames);
  std::vector<int32_t> want(src.begin(), src.begin() + 2 * 48510);
  want.insert(want.end(), src.begin() + 2 * 4410, src.begin() + 2 * 48510);
  const std::string path = In("1 - looped.flac");
  EXPECT_EQ(Sh("soxi -s " + Quoted(path)).out, "92610\n");
  const std::vector<int32_t> got = Rendered16(path, false);
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, 1) << "16-bit samples through float and back, dithered";
}

}  // namespace
}  // namespace pakxtest
