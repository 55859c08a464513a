// End to end: `pakx mod create/apply/info`, `restore` and `rebuild` as
// processes. Round trips against `replace`, every refusal (which writes
// nothing), hostile mod zips as a table, and the archives rebuild takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "libpak/crc32.h"
#include "libpak/directory.h"
#include "libpak/pak_format.h"
#include "libpak/sha256.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/files.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/run_pakx.h"
#include "tests/support/temp_dir.h"

namespace pakxtest {
namespace {

namespace fs = std::filesystem;
#ifdef _WIN32
const char* const kSeparator = "\\";  // as the folder's files are named there
#else
const char* const kSeparator = "/";
#endif
using paktest::Cat;
using paktest::Chunk;
using paktest::EntrySpec;
using paktest::PakBuilder;
using paktest::ReadFile;
using paktest::WriteFile;

// A different serial number changes the bytes but not the length, so Ogg(1000, 99) can stand where
// Ogg(1000, 1) was and differ by CRC alone.
Bytes Ogg(uint64_t granule, uint32_t serial) { return paktest::OggStream(2, 44100, granule, serial); }

// The map is built once, on the first call, from the initialisers in the included .inc file.
// Callers share that one copy and must take their own before they change any bytes, as Vorbis
// does.
const std::map<std::string, Bytes>& Fixtures() {
  static const std::map<std::string, Bytes> files = {
#include "audio_fixtures.inc"
  };
  return files;
}

// A real Ogg Vorbis file (44.1 kHz stereo) that replace's pre-flight takes,
// one of many: the fixture with another stream serial number, each page's
// CRC made again.
Bytes Vorbis(uint32_t serial) {
  // A copy, since the pages are patched in place below. at() throws if the fixture is not in the
  // map, so a missing fixture cannot pass for an empty track.
  Bytes b = Fixtures().at("vorbis-44100-stereo.ogg");
  // Walks the file page by page. A page is a 27-byte header, a table of segment lengths whose
  // count is byte 26, then the body. With the lengths 255, 255 and 10 the body is 520 bytes and
  // the next page starts 27 + 3 + 520 = 550 bytes on.
  for (std::size_t at = 0; at + 27 <= b.size();) {
    const std::size_t segments = b[at + 26];
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += b[at + 27 + i];
    const std::size_t length = 27 + segments + body;
    // Every page carries the stream's serial number, so it has to change in each of them; a page
    // left with the old number would belong to another stream.
    libpak::WriteU32LE(&b[at + 14], serial);
    // Ogg defines the page checksum over the page with its own CRC field set to zero, so the old
    // value has to go before the loop below reads the page.
    libpak::WriteU32LE(&b[at + 22], 0);
    uint32_t crc = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      // Ogg's CRC feeds the top bit first, starts at 0 and has no final inversion. It is not the
      // CRC-32 that zip uses, so libpak::Crc32 cannot take its place here.
      crc ^= uint32_t(b[i]) << 24;
      for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    libpak::WriteU32LE(&b[at + 22], crc);
    at += length;
  }
  return b;
}
// n is the length of the data chunk, so two calls with the same n and different seeds give files
// of one size with different samples. The tests use that to tell replacing in place from
// appending.
Bytes Wav(std::size_t n, uint32_t seed) {
  return paktest::Riff(Cat({Chunk("fmt ", paktest::Fmt(1, 22050, 16)), Chunk("data", paktest::Pattern(n, seed))}));
}

// A zip written field by field, so that each field can lie.
struct Member {
  std::string name;
  Bytes data;
  // Goes into the headers as it is; the data is never compressed to match. Method 0 means stored,
  // and any other value makes a member whose header does not describe its bytes.
  uint16_t method = 0;
  // Bit 11 says that the name is UTF-8. A test that wants another flag adds it with |= to keep
  // this one.
  uint16_t flags = 0x800;
  // Held in 64 bits so that -1 can mean "tell the truth" while each 32-bit CRC, 0xffffffff
  // included, can still be written as a lie.
  int64_t crcLie = -1;      // CRC-32 written instead of the true one
  int64_t sizeLie = -1;     // size written instead (both headers)
  bool descriptor = false;  // bit 3: zeros in the local header, a data descriptor after the data
  bool zip64 = false;       // sizes and offset in a zip64 extra field
  uint64_t hole = 0;        // the data is this long, a hole of zeros (a sparse file)
};

// Zip fields are little-endian, low byte first. Bits above the lowest 16 are dropped, so a name or
// field longer than 65535 bytes would be written with a wrong length.
void Put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<unsigned char>(v));
  b->push_back(static_cast<unsigned char>(v >> 8));
}
// Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" that starts a local
// header.
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xffff);
  Put16(b, v >> 16);
}
void Put64(Bytes* b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// Writes the zip to `path` (holes as holes).
void WriteZip(const std::string& path, const std::vector<Member>& members) {
  // The stream is closed when the function returns, so the zip is complete on disk before a test
  // hands its path to pakx.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Bytes central;
  uint64_t at = 0;
  // Keeps `at` equal to the position in the file. The offsets in the central directory and in the
  // end record are taken from it, so anything put into the file must go through here or move `at`
  // itself.
  auto write = [&](const Bytes& b) {
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    at += b.size();
  };
  for (const Member& m : members) {
    const uint64_t size = m.hole ? m.hole : m.data.size();
    // The CRC is taken over m.data, so for a hole it is that of no bytes at all. A member with a
    // hole therefore suits a case that is refused for its size before its data is read.
    const uint32_t crc = m.crcLie >= 0 ? static_cast<uint32_t>(m.crcLie) : libpak::Crc32(0, m.data);
    const uint64_t shownSize = m.sizeLie >= 0 ? static_cast<uint64_t>(m.sizeLie) : size;
    const uint16_t flags = static_cast<uint16_t>(m.flags | (m.descriptor ? 8 : 0));
    // The zip64 extra field: id 1, the length of what follows (16), then the two sizes as 64-bit
    // numbers. The 32-bit size fields then hold 0xffffffff, which tells a reader to look here.
    Bytes extra;
    if (m.zip64) {
      Put16(&extra, 1);
      Put16(&extra, 16);
      Put64(&extra, shownSize);
      Put64(&extra, shownSize);
    }
    Bytes h;
    Put32(&h, 0x04034b50);
    // The version needed to extract, 4.5, the one that brought in zip64. It is written for each
    // member, whether or not that member uses zip64 fields.
    Put16(&h, 45);
    Put16(&h, flags);
    Put16(&h, m.method);
    // The DOS time and date in one write: the low half is midnight, the high half 0x0021 is day 1
    // of month 1 of 1980. Being fixed, it keeps the zip's bytes independent of the clock.
    Put32(&h, 0x00210000);
    // With bit 3 set the CRC and sizes are not known yet when the local header is written, so they
    // are zero here and come after the data. The central directory has them in either case.
    Put32(&h, m.descriptor ? 0 : crc);
    Put32(&h, m.descriptor ? 0 : m.zip64 ? 0xffffffffu : static_cast<uint32_t>(shownSize));
    Put32(&h, m.descriptor ? 0 : m.zip64 ? 0xffffffffu : static_cast<uint32_t>(shownSize));
    Put16(&h, static_cast<uint32_t>(m.name.size()));
    Put16(&h, static_cast<uint32_t>(m.descriptor ? 0 : extra.size()));
    h.insert(h.end(), m.name.begin(), m.name.end());
    if (!m.descriptor) h.insert(h.end(), extra.begin(), extra.end());
    // Taken before the header is written, because the central directory points to the start of the
    // local header and not to the data.
    const uint64_t offset = at;
    write(h);
    if (m.hole) {
      // Seeking past the end and writing there later leaves a gap that reads as zeros. Nothing
      // goes through write() here, so `at` is moved by hand; otherwise the offsets that follow
      // would be short by the length of the hole.
      out.seekp(static_cast<std::streamoff>(at + m.hole));
      at += m.hole;
    } else {
      write(m.data);
    }
    if (m.descriptor) {
      Bytes d;
      // The data descriptor: its signature, the CRC and two 32-bit sizes. Zip64 would need 64-bit
      // sizes here, but no member in these tests sets both options.
      Put32(&d, 0x08074b50);
      Put32(&d, crc);
      Put32(&d, static_cast<uint32_t>(shownSize));
      Put32(&d, static_cast<uint32_t>(shownSize));
      write(d);
    }
    // The member's central record is built now, while its offset and sizes are at hand, but
    // collected in `central`, since the directory has to follow the last member's data.
    Bytes c;
    Put32(&c, 0x02014b50);
    Put16(&c, 45);
    Put16(&c, 45);
    Put16(&c, flags);
    Put16(&c, m.method);
    Put32(&c, 0x00210000);
    Put32(&c, crc);
    Put32(&c, m.zip64 ? 0xffffffffu : static_cast<uint32_t>(shownSize));
    Put32(&c, m.zip64 ? 0xffffffffu : static_cast<uint32_t>(shownSize));
    Put16(&c, static_cast<uint32_t>(m.name.size()));
    Bytes cextra = extra;
    // The central record's zip64 field is 8 bytes longer than the local one, 24 instead of 16,
    // because it also carries the offset of the local header. The 32-bit offset field below is
    // then 0xffffffff.
    if (m.zip64) {
      cextra.clear();
      Put16(&cextra, 1);
      Put16(&cextra, 24);
      Put64(&cextra, shownSize);
      Put64(&cextra, shownSize);
      Put64(&cextra, offset);
    }
    Put16(&c, static_cast<uint32_t>(cextra.size()));
    // These zeros are the comment length, the disk number and the internal attributes, followed by
    // four bytes of external attributes.
    Put16(&c, 0);
    Put16(&c, 0);
    Put16(&c, 0);
    Put32(&c, 0);
    Put32(&c, m.zip64 ? 0xffffffffu : static_cast<uint32_t>(offset));
    c.insert(c.end(), m.name.begin(), m.name.end());
    c.insert(c.end(), cextra.begin(), cextra.end());
    central.insert(central.end(), c.begin(), c.end());
  }
  // Saved before the directory is written, since write() moves `at` past it and the end record
  // needs the place where the directory starts.
  const uint64_t cd = at;
  write(central);
  Bytes e;
  // The end record comes last and has no comment, so it is exactly 22 bytes. It gives the number
  // of members twice, for this disk and in total.
  Put32(&e, 0x06054b50);
  Put32(&e, 0);
  Put16(&e, static_cast<uint32_t>(members.size()));
  Put16(&e, static_cast<uint32_t>(members.size()));
  Put32(&e, static_cast<uint32_t>(central.size()));
  Put32(&e, static_cast<uint32_t>(cd));
  Put16(&e, 0);
  write(e);
}

// Eight lower-case digits with leading zeros, as manifests and messages show a CRC: 0x1a becomes
// "0000001a". The ninth byte of the buffer is for the terminating zero.
std::string Hex(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

#ifdef _WIN32
// No sha256sum under Wine: libpak's, which the Linux run holds against sha256sum.
std::string Sha(const Bytes& b) {
  libpak::Sha256 sha;
  sha.Update(b);
  return libpak::HexDigest(sha.Final());
}
#else
// Asks a separate program for the digest, so that pakx is not measured against its own SHA-256.
// sha256sum prints 64 hex digits and then the file name, and only the digits are read. If the
// command cannot run, the result is shorter than 64 and the comparisons with it fail.
std::string Sha(const Bytes& b) {
  const std::string f = (fs::temp_directory_path() / "pakx-mod-sha").string();
  WriteFile(f, b);
  FILE* p = popen(("sha256sum " + f).c_str(), "r");
  char out[65] = {};
  const std::size_t got = p ? std::fread(out, 1, 64, p) : 0;
  if (p) pclose(p);
  return std::string(out, got);
}
#endif

// The manifest of one change, written by hand as another tool would.
std::string Manifest(uint32_t index, const std::string& name, const Bytes& before, const std::string& file,
                     const Bytes& after) {
  // "before" holds a size and a CRC, while "after" also has a file name and a SHA-256. Names go in
  // without JSON escaping, so callers must pass names free of quotes and backslashes.
  return "{\"format\": 1, \"name\": \"hand made\", \"changes\": [{\"index\": " + std::to_string(index) +
         ", \"name\": \"" + name + "\", \"before\": {\"size\": " + std::to_string(before.size()) +
         ", \"crc32\": \"" + Hex(libpak::Crc32(0, before)) + "\"}, \"after\": {\"file\": \"" + file +
         "\", \"size\": " + std::to_string(after.size()) + ", \"crc32\": \"" + Hex(libpak::Crc32(0, after)) +
         "\", \"sha256\": \"" + Sha(after) + "\"}}]}";
}

// Gives each test its own temporary folder with a four-entry archive, and keeps what went into it:
// data_ by entry number and old_ as the whole file. Tests compare with these to show that an entry
// was kept or that nothing was written.
class Mod : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.File("game"));
    // The position is the entry number that the tests pass as "#0" to "#3". Entries 0 and 3 are
    // Ogg, 1 is WAV and 2 is neither, so changing the order would change what many expected
    // messages say.
    data_ = {Ogg(1000, 1), Wav(400, 2), PlainData(300, 3), Ogg(2000, 4)};
    PakBuilder b;
    const char* names[] = {"battle.ogg", "chime.wav", "misc", "town.ogg"};
    for (std::size_t i = 0; i < data_.size(); ++i) b.Add(names[i], data_[i]);
    old_ = b.Build();
    WriteFile(archive_, old_);
    // A second copy of the same bytes. A test can apply a mod to it while archive_ stays the
    // original that a later `mod create` compares with.
    WriteFile(tmp_.File("fresh"), old_);
  }
  Result Pakx(std::vector<std::string> args) { return RunPakx(args, tmp_.path()); }
  // Returns the full path, so a call can stand inside an argument list and write the file before
  // pakx starts.
  std::string File(const std::string& name, const Bytes& bytes) {
    WriteFile(tmp_.File(name), bytes);
    return tmp_.File(name);
  }
  // A mod of entry 0 (and with `alsoWav`, entry 1) made from the two-archive form.
  std::string MakeMod(const std::string& name, const Bytes& battle, const Bytes* chime = nullptr) {
    // The replacement is made in a copy, so archive_ is untouched and can serve as the ORIGINAL
    // below.
    const std::string modded = tmp_.File(name + ".modded");
    WriteFile(modded, old_);
    std::vector<std::string> args = {"replace", modded, "#0=" + File(name + "-0.ogg", battle), "--no-backup"};
    if (chime) args.push_back("#1=" + File(name + "-1.wav", *chime));
    const Result r = Pakx(args);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a string. After a failure here the test goes on with a path whose zip may
    // not exist.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Result c = Pakx({"mod", "create", archive_, modded, "-o", tmp_.File(name + ".zip")});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    return tmp_.File(name + ".zip");
  }
  // Must stay declared before archive_, whose initialiser calls tmp_.File(); members are
  // initialised in the order of their declaration.
  paktest::TempDir tmp_;
  std::string archive_ = tmp_.File("game/02");
  std::vector<Bytes> data_;
  Bytes old_;
};

TEST_F(Mod, CreateFromFolderThenApplyEqualsReplaceAndTheTwoFormsGiveOneZip) {
  const std::string music = tmp_.File("music");
  ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "-q"}).exitCode, 0);
  WriteFile(music + "/battle.ogg", Vorbis(7));  // longer: appended
  WriteFile(music + "/chime.wav", Wav(400, 9));    // same size: in place
  // The name is given here and for b.zip below because without it the mod takes the name of its
  // zip, and the two manifests would then differ. The files extracted for entries 2 and 3 are
  // unchanged, so only two changes are counted.
  const Result c = Pakx({"mod", "create", archive_, "--from", music, "-o", tmp_.File("a.zip"), "--name", "Night"});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, "wrote '" + tmp_.File("a.zip") + "': 2 changes of '" + archive_ + "'\n");
  // The zip's directory as unzip reads it: the manifest and the two tracks, nothing of the archive.
  const Bytes zip = ReadFile(tmp_.File("a.zip"));
  // The 1500 bytes are room for the manifest and the zip's own records on top of the two tracks.
  EXPECT_LT(zip.size(), Vorbis(7).size() + Wav(400, 9).size() + 1500);

  // The reference result: the same folder put into another copy by `replace`. It later serves as
  // the MODDED archive for the second form of create.
  const std::string viaReplace = tmp_.File("via-replace");
  WriteFile(viaReplace, old_);
  ASSERT_EQ(Pakx({"replace", viaReplace, "--from", music, "--no-backup"}).exitCode, 0);
  const Result a = Pakx({"mod", "apply", tmp_.File("fresh"), tmp_.File("a.zip")});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(ReadFile(tmp_.File("fresh")), ReadFile(viaReplace));  // cmp
  EXPECT_EQ(ReadFile(tmp_.File("fresh.orig")), old_);
  EXPECT_NE(a.out.find("replaced entry 0 'battle.ogg': 'battle.ogg' of '" + tmp_.File("a.zip") + "'"),
            std::string::npos)
      << a.out;

  // ORIGINAL MODDED of the same change: the same bytes, byte for byte.
  const Result c2 =
      Pakx({"mod", "create", archive_, viaReplace, "-o", tmp_.File("b.zip"), "--name", "Night"});
  ASSERT_EQ(c2.exitCode, 0) << c2.err;
  EXPECT_EQ(ReadFile(tmp_.File("b.zip")), zip);
}

#ifndef _WIN32
// unzip and sha256sum read what pakx wrote (Linux only: Wine has neither).
TEST_F(Mod, ZipIsReadByUnzipAndItsManifestIsTheDocumentedJson) {
  // Used for the mod and then again for the size, CRC and digest that the manifest should state,
  // so the expected text does not come from pakx's output.
  const Bytes battle = Vorbis(7);
  const std::string mod = MakeMod("m", battle);
  Result r{};
  FILE* p = popen(("unzip -Z1 " + mod).c_str(), "r");
  char buf[4096] = {};
  const std::size_t got = std::fread(buf, 1, sizeof buf, p);
  // unzip's exit status is 0 only if it could read the zip without a warning or an error.
  ASSERT_EQ(pclose(p), 0);
  // Pins the order too: the manifest is the first member, and the track follows.
  EXPECT_EQ(std::string(buf, got), "gravemire-mod.json\nbattle.ogg\n");
  p = popen(("unzip -p " + mod + " gravemire-mod.json").c_str(), "r");
  const std::size_t n = std::fread(buf, 1, sizeof buf, p);
  pclose(p);
  // Compares the whole text, so the order of the keys, the indentation and the final newline are
  // part of what must stay the same. The buffer is reused, but only the n bytes just read are
  // compared.
  EXPECT_EQ(std::string(buf, n),
            "{\n  \"format\": 1,\n  \"name\": \"m\",\n  \"made_by\": \"pakx " GME_PAKX_VERSION "\",\n"
            "  \"changes\": [\n    {\n      \"index\": 0,\n      \"name\": \"battle.ogg\",\n"
            "      \"before\": {\"size\": " + std::to_string(data_[0].size()) + ", \"crc32\": \"" +
                Hex(libpak::Crc32(0, data_[0])) + "\"},\n      \"after\": {\"file\": \"battle.ogg\", \"size\": " +
                std::to_string(battle.size()) + ", \"crc32\": \"" + Hex(libpak::Crc32(0, battle)) +
                "\", \"sha256\": \"" + Sha(battle) + "\"}\n    }\n  ]\n}\n");
  (void)r;
}
#endif

// Each case builds an archive with one entry swapped and applies the same mod of entry 0. A change
// in an entry the mod does not name must not stop it; a change in entry 0 must, and the file then
// stays as it was, with no backup made.
TEST_F(Mod, ApplyChecksEachEntryBeforeItWritesAnything) {
  const Bytes battle = Vorbis(7);
  const std::string mod = MakeMod("m", battle);
  struct Case {
    const char* what;
    int entry;        // entry changed in the archive before the mod is applied; -1 none
    Bytes bytes;
    int exitCode;
    std::string err;  // a line standard error holds
  };
  const Bytes other = Ogg(1000, 99);  // same size as entry 0, other bytes
  // The two refusals differ by what gives the entry away. At the same size the message states both
  // CRCs; for the 200-byte entry it states the sizes.
  const std::vector<Case> cases = {
      {"another entry differs", 3, Ogg(2500, 5), 0, ""},
      {"the target entry differs", 0, other, 1,
       "pakx: entry 0 'battle.ogg' is not the one this mod replaces: CRC " + Hex(libpak::Crc32(0, other)) +
           ", the mod expects " + Hex(libpak::Crc32(0, data_[0])) + "\n"},
      {"the target entry has another size", 0, OggData(200, 3), 1,
       std::string("pakx: entry 0 'battle.ogg' is not the one this mod replaces: 200") +
           " bytes, the mod expects " + std::to_string(data_[0].size()) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The position of the case in the table makes the file name, t-0 to t-2, so a backup left by
    // one case cannot be taken for one made by the next.
    const std::string target = tmp_.File(std::string("t-") + std::to_string(&c - cases.data()));
    // The archive as another mod or another release of the game left it.
    PakBuilder b;
    const char* names[] = {"battle.ogg", "chime.wav", "misc", "town.ogg"};
    for (std::size_t i = 0; i < data_.size(); ++i) b.Add(names[i], int(i) == c.entry ? c.bytes : data_[i]);
    WriteFile(target, b.Build());
    const Bytes before = ReadFile(target);
    const Result r = Pakx({"mod", "apply", target, mod});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 0) {
      const Result e = Pakx({"cat", target, "#0"});
      EXPECT_EQ(Str(e.out), battle);
      EXPECT_EQ(Pakx({"check", target}).exitCode, 0);
    } else {
      EXPECT_EQ(r.err, c.err + "pakx: nothing was changed\n");
      EXPECT_EQ(ReadFile(target), before);
      EXPECT_FALSE(fs::exists(target + ".orig"));
    }
  }
}

TEST_F(Mod, AppliedTwiceSaysSoAndChangesNothing) {
  const std::string mod = MakeMod("m", Vorbis(7));
  ASSERT_EQ(Pakx({"mod", "apply", archive_, mod}).exitCode, 0);
  const Bytes once = ReadFile(archive_);
  // Entry 0 now holds the mod's "after" data and no longer its "before" data. That has to count as
  // done, with exit code 0, and not as an entry the mod does not know.
  const Result r = Pakx({"mod", "apply", archive_, mod});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "entry 0 'battle.ogg': already applied ('battle.ogg' of '" + mod +
                       "')\nalready applied: every change is in '" + archive_ + "' already; nothing was written\n");
  EXPECT_EQ(ReadFile(archive_), once);
  const Result info = Pakx({"mod", "info", mod, archive_});
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.out.find("'" + mod + "' is applied to '" + archive_ + "' already\n"), std::string::npos) << info.out;
}

TEST_F(Mod, SeveralModsAtOnceAndTwoThatChangeOneEntry) {
  const Bytes battle = Vorbis(7), chime = Wav(900, 8);
  const std::string first = MakeMod("first", battle);
  // A mod of entry 1 alone.
  const std::string modded = tmp_.File("second.modded");
  WriteFile(modded, old_);
  ASSERT_EQ(Pakx({"replace", modded, "#1=" + File("c.wav", chime), "--no-backup"}).exitCode, 0);
  ASSERT_EQ(Pakx({"mod", "create", archive_, modded, "-o", tmp_.File("second.zip")}).exitCode, 0);
  const std::string third = MakeMod("third", Vorbis(9));

  // The two mods change different entries, so they go into one archive together. With -o the
  // result is a new file, and archive_ stays original for the clash below.
  const Result both = Pakx({"mod", "apply", archive_, first, tmp_.File("second.zip"), "-o", tmp_.File("new")});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(Str(Pakx({"cat", tmp_.File("new"), "#0"}).out), battle);
  EXPECT_EQ(Str(Pakx({"cat", tmp_.File("new"), "#1"}).out), chime);
  EXPECT_EQ(ReadFile(archive_), old_) << "-o: the archive is only read";

  // Either mod would apply alone, since both were made from this archive. It is naming them
  // together that is refused, as both change entry 0.
  const Result clash = Pakx({"mod", "apply", archive_, first, third});
  EXPECT_EQ(clash.exitCode, 1);
  EXPECT_EQ(clash.err, "pakx: '" + first + "' and '" + third +
                           "' both change entry 0 'battle.ogg'; apply one of them\npakx: nothing was changed\n");
  EXPECT_EQ(ReadFile(archive_), old_);
}

TEST_F(Mod, DryRunAndInfoWriteNothing) {
  const std::string mod = MakeMod("m", Vorbis(7));
  const Result d = Pakx({"mod", "apply", archive_, mod, "--dry-run"});
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_NE(d.out.find("would replace entry 0 'battle.ogg'"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("nothing was written\n"), std::string::npos) << d.out;
  const Result i = Pakx({"mod", "info", mod});
  EXPECT_EQ(i.exitCode, 0);
  // Only the first line is compared here. The name is "m" because MakeMod gives no --name and the
  // zip is m.zip.
  EXPECT_EQ(i.out.substr(0, i.out.find('\n')), "mod: m");
  EXPECT_NE(i.out.find("1 change:\n  entry 0 'battle.ogg': " + std::to_string(data_[0].size()) + " bytes"),
            std::string::npos)
      << i.out;
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_FALSE(fs::exists(archive_ + ".orig"));
}

// Each row is a zip applied to a new copy of the archive, with a part of the message it must be
// refused with. Three well-formed rows are accepted, which shows that WriteZip's data descriptors
// and zip64 fields are read and that the refusals come from the one thing each row has wrong.
TEST_F(Mod, HostileZipsAreRefusedByWhatIsWrong) {
  const Bytes track = Vorbis(7);
  const std::string good = Manifest(0, "battle.ogg", data_[0], "battle.ogg", track);
  auto json = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto members = [&](Member track1) { return std::vector<Member>{{"gravemire-mod.json", json(good)}, track1}; };
  // The brackets are balanced, so the text is valid JSON and only its depth can be the reason for
  // the refusal.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  struct Case {
    const char* what;
    std::vector<Member> zip;
    std::string err;  // "" : accepted
  };
  Member descriptor{"battle.ogg", track};
  descriptor.descriptor = true;
  Member zip64{"battle.ogg", track};
  zip64.zip64 = true;
  Member lyingCrc{"battle.ogg", track};
  lyingCrc.crcLie = 0x12345678;
  Member lyingSize{"battle.ogg", track};
  // Both headers claim ten bytes more than the member has, so its data would run into the records
  // that follow it.
  lyingSize.sizeLie = static_cast<int64_t>(track.size() + 10);
  Member compressed{"battle.ogg", track};
  // The bytes are still the plain track; the method number alone must lead to the refusal.
  compressed.method = 8;
  Member encrypted{"battle.ogg", track};
  // Bit 0 marks a member as encrypted. The data is not, so here too the header decides.
  encrypted.flags |= 1;
  Member huge{"gravemire-mod.json", {}};
  // 100 << 20 is 104857600 bytes, which the message shows as 100.0 MiB. As a hole it needs hardly
  // any disk space where the file system supports sparse files.
  huge.hole = 100u << 20;
  // In the rows with an absolute path, a backslash or a drive letter the manifest names plain
  // "battle.ogg", which those zips lack; the message must still be about the member's name. The
  // duplicate differs only in the case of a letter, and counts as the same name.
  const std::vector<Case> cases = {
      {"plain", members({"battle.ogg", track}), ""},
      {"data descriptor", members(descriptor), ""},
      {"zip64 fields", members(zip64), ""},
      {"../ in a name", {{"gravemire-mod.json", json(Manifest(0, "battle.ogg", data_[0], "../battle.ogg", track))},
                         {"../battle.ogg", track}},
       "member '../battle.ogg' leads out of the folder ('..')"},
      {"absolute path", {{"gravemire-mod.json", json(good)}, {"/battle.ogg", track}}, "member '/battle.ogg' is an absolute path"},
      {"backslash", {{"gravemire-mod.json", json(good)}, {"a\\battle.ogg", track}}, "holds a backslash"},
      {"drive letter", {{"gravemire-mod.json", json(good)}, {"C:battle.ogg", track}}, "starts with a drive letter"},
      {"duplicate", {{"gravemire-mod.json", json(good)}, {"battle.ogg", track}, {"Battle.ogg", track}},
       "member 'Battle.ogg' is in the zip twice"},
      {"compressed", members(compressed), "member 'battle.ogg' is compressed (method 8)"},
      {"encrypted", members(encrypted), "member 'battle.ogg' is encrypted"},
      {"CRC that lies", members(lyingCrc), "and CRC 12345678 in the zip, but"},
      {"size that lies", members(lyingSize), "member 'battle.ogg' runs past the end of its data (its size lies)"},
      {"file missing", {{"gravemire-mod.json", json(good)}}, "names 'battle.ogg', which the zip does not hold"},
      {"file nobody names", members({"battle.ogg", track}), ""},
      {"no manifest", {{"battle.ogg", track}}, "is not a mod: it holds no gravemire-mod.json"},
      {"manifest of 100 MB", {huge, {"battle.ogg", track}}, "gravemire-mod.json is 100.0 MiB; a mod's is at most"},
      {"deeply nested", {{"gravemire-mod.json", json(deep)}}, "nested deeper than 16 levels"},
      {"not JSON", {{"gravemire-mod.json", json("{\"format\": 1,")}}, "is not valid JSON"},
      {"newer format", {{"gravemire-mod.json", json("{\"format\": 2, \"name\": \"x\", \"changes\": []}")}},
       "is format 2; this pakx reads format 1"},
      {"not audio", {{"gravemire-mod.json", json(Manifest(0, "battle.ogg", data_[0], "battle.ogg", PlainData(900, 5)))},
                     {"battle.ogg", PlainData(900, 5)}},
       "is neither Ogg nor WAV, the entry it replaces is Ogg"},
      {"key twice", {{"gravemire-mod.json", json("{\"format\": 1, \"format\": 1}")}}, "the key \"format\" twice"},
  };
  // "file nobody names": the second member is renamed to one the manifest does not name.
  std::vector<Case> all = cases;
  // Row 13, counted from 0, is "file nobody names". A row added above it moves it, and this index
  // has to move along.
  all[13].zip.push_back({"extra.bin", PlainData(10, 1)});
  // Without this the empty text from the table would make the loop expect the zip to be accepted.
  all[13].err = "holds 'extra.bin', which no change of its gravemire-mod.json names";
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    const std::string zip = tmp_.File("hostile.zip");
    fs::remove(zip);
    WriteZip(zip, c.zip);
    const std::string target = tmp_.File("target");
    WriteFile(target, old_);
    const Result r = Pakx({"mod", "apply", target, zip});
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(Str(Pakx({"cat", target, "#0"}).out), track);
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(target), old_);
      EXPECT_FALSE(fs::exists(target + ".orig"));
    }
    // An accepted row leaves a backup next to the target. It has to go, or the next refused row
    // would find it and fail its check that none was made.
    fs::remove(target + ".orig");
  }
}

TEST_F(Mod, CreateRefusesWhatMakesNoModAndWritesNothing) {
  PakBuilder fewer;
  fewer.Add("battle.ogg", data_[0]).Add("chime.wav", data_[1]);
  const std::string three = File("three", fewer.Build());
  const std::string music = tmp_.File("music");
  ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "-q"}).exitCode, 0);
  WriteFile(music + "/battle.ogg", PlainData(700, 3));  // not Ogg
  // Stands in the way as an existing output; the last line of the test checks that its one byte is
  // still there.
  File("taken.zip", Str("x"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const std::string out = tmp_.File("m.zip");
  // Exit code 1 is for archives or files that make no mod, 2 for a command line that cannot be
  // carried out. The row with the existing output also names two equal archives, so its message
  // shows that the output is looked at before the entries are compared.
  const std::vector<Case> cases = {
      {"other entries", {archive_, three, "-o", out}, 1,
       "pakx: '" + three + "' has 2 entries and '" + archive_ + "' 4; a mod changes entries' data, so both must "
       "have the same entries (nothing was written)\n"},
      {"the same bytes", {archive_, tmp_.File("fresh"), "-o", out}, 1,
       "pakx: '" + archive_ + "' and '" + tmp_.File("fresh") + "' hold the same bytes in every entry: there is no "
       "change to make a mod of (nothing was written)\n"},
      {"the output exists", {archive_, tmp_.File("fresh"), "-o", tmp_.File("taken.zip")}, 2,
       "pakx: '" + tmp_.File("taken.zip") + "' exists; give another name with -o (nothing was written)\n"},
      // Refused as replace --from refuses it: not audio that can be converted.
      {"a file that is not what its entry is", {archive_, "--from", music, "-o", out}, 1,
       "pakx: '" + music + kSeparator + "battle.ogg': not audio that can be read; pakx reads WAV, FLAC, Ogg Vorbis, "
       "Opus and MP3\npakx: no mod was written\n"},
      {"two archives and --from", {archive_, tmp_.File("fresh"), "--from", music, "-o", out}, 2,
       "pakx: with --from, mod create takes one ARCHIVE\n"},
      {"a conversion option without --from", {archive_, tmp_.File("fresh"), "-o", out, "--quality", "3"}, 2,
       "pakx: --quality steers converting the files of --from; ORIGINAL MODDED puts the modded archive's data in as "
       "it is\n"},
      {"-j without --from", {archive_, tmp_.File("fresh"), "-o", out, "-j", "2"}, 2,
       "pakx: -j steers converting the files of --from; ORIGINAL MODDED puts the modded archive's data in as it is\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mod", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Pakx(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The whole of standard error is compared, so an additional line would fail the test as well.
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(ReadFile(tmp_.File("taken.zip")), Str("x"));
}

TEST_F(Mod, RestorePutsTheOriginalBackAndKnowsAStaleBackup) {
  const std::string mod = MakeMod("m", Vorbis(7));
  // Apply leaves the original as .orig, and restore works from that file. The mod is applied again
  // before each further part of the test because a successful restore uses the backup up.
  ASSERT_EQ(Pakx({"mod", "apply", archive_, mod}).exitCode, 0);
  const Bytes modded = ReadFile(archive_);
  const Result r = Pakx({"restore", archive_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "restored '" + archive_ + "' from '" + archive_ + ".orig' (1 entry differed); the modded archive is "
                   "kept as '" + archive_ + ".modded'\n");
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_EQ(ReadFile(archive_ + ".modded"), modded);
  EXPECT_FALSE(fs::exists(archive_ + ".orig"));

  // A restore stopped after its first step (the modded file's second name
  // made, the original not yet back) goes on where it stopped.
  ASSERT_EQ(Pakx({"mod", "apply", archive_, mod}).exitCode, 0);
  fs::remove(archive_ + ".modded");
  // Two names for one file are what marks a restore that stopped halfway. The .modded of the
  // restore before had to be removed first, as a name already taken cannot be linked.
  fs::create_hard_link(archive_, archive_ + ".modded");
  const Result resumed = Pakx({"restore", archive_});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_EQ(ReadFile(archive_ + ".modded"), modded);

  // --discard, and a .modded that is there already.
  ASSERT_EQ(Pakx({"mod", "apply", archive_, mod}).exitCode, 0);
  // Here .modded holds the same bytes as the archive but is a separate file, so equal content is
  // not taken for a restore to be continued.
  const Result taken = Pakx({"restore", archive_});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_EQ(taken.err, "pakx: '" + archive_ + ".modded' is there already; move it away, or use --discard to drop the "
                       "modded archive (nothing was changed)\n");
  // The refusal above changed nothing, so the backup is still there to be put back. The modded
  // archive is dropped, and with no need for the .modded name the older file does not matter.
  const Result discard = Pakx({"restore", archive_, "--discard"});
  EXPECT_EQ(discard.exitCode, 0) << discard.err;
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_EQ(ReadFile(archive_ + ".modded"), modded) << "the older .modded is left alone";

  // Stale: a backup of other entries (the game updated, or another archive).
  struct Stale {
    const char* what;
    Bytes backup;
    std::string reason;
  };
  PakBuilder renamed, fewer, header;
  const char* names[] = {"battle.ogg", "chime.wav", "misc", "town.ogg"};
  for (std::size_t i = 0; i < data_.size(); ++i) renamed.Add(i == 2 ? "other" : names[i], data_[i]);
  for (std::size_t i = 0; i < 3; ++i) fewer.Add(names[i], data_[i]);
  Bytes otherHeader = old_;
  otherHeader[50] ^= 1;  // a byte of entry 0's name field past its name
  // The three backups differ from the archive in a name, in the number of entries, and in one
  // directory byte that no name or count shows.
  const std::vector<Stale> stale = {
      {"a name differs", renamed.Build(), "its entry 2 'other' is entry 2 'misc' in the archive"},
      {"another count", fewer.Build(), "it has 3 entries, the archive 4"},
      {"a directory byte", otherHeader, "byte 50 of its directory differs"},
  };
  for (const Stale& s : stale) {
    SCOPED_TRACE(s.what);
    WriteFile(archive_, modded);
    WriteFile(archive_ + ".orig", s.backup);
    // The round before left a .modded by its forced restore. Without removing it this one could be
    // refused for that file and not for the stale backup.
    fs::remove(archive_ + ".modded");
    const Result refused = Pakx({"restore", archive_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("does not look like the backup of '" + archive_ + "': " + s.reason), std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadFile(archive_), modded);
    EXPECT_EQ(ReadFile(archive_ + ".orig"), s.backup);
    // With --force the backup goes back whatever it holds, and the modded archive is still kept as
    // .modded.
    const Result forced = Pakx({"restore", archive_, "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(ReadFile(archive_), s.backup);
    EXPECT_EQ(ReadFile(archive_ + ".modded"), modded);
  }
  // No archive at all: the backup goes back.
  WriteFile(archive_ + ".orig", old_);
  // The .modded from the last round is still there. With no archive to keep, that name is not
  // needed and does not stop the restore.
  fs::remove(archive_);
  const Result lost = Pakx({"restore", archive_});
  EXPECT_EQ(lost.exitCode, 0) << lost.err;
  EXPECT_EQ(lost.out, "restored '" + archive_ + "' from '" + archive_ + ".orig' (there was no archive to keep)\n");
  EXPECT_EQ(ReadFile(archive_), old_);

  // Makes sure that no backup is left; removing a file that is not there is no error.
  fs::remove(archive_ + ".orig");
  const Result none = Pakx({"restore", archive_});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no backup to restore"), std::string::npos) << none.err;
}

// Sum of the entries' sizes, counting shared data once.
TEST_F(Mod, RebuildDropsDeadBytesAndKeepsEveryEntry) {
  // Grown by repeated replaces, as a modder's rounds do: each longer track
  // appended, the region it left dead.
  const std::vector<std::pair<std::string, Bytes>> rounds = {
      {"#1", Wav(1000, 21)}, {"#0", Vorbis(22)}, {"#1", Wav(2000, 23)}, {"#0", Vorbis(24)}, {"#1", Wav(3000, 25)}};
  for (const auto& [entry, bytes] : rounds) {
    // With --no-backup there is no .orig before the rebuild, so the one compared at the end is the
    // rebuild's own and holds the grown archive, not old_.
    const Result r = Pakx({"replace", archive_, entry + "=" + File("g", bytes), "--no-backup"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const Bytes grown = ReadFile(archive_);
  // The dry run comes first, while there are dead bytes to drop, so an unchanged file shows that
  // it really wrote nothing.
  const Result d = Pakx({"rebuild", archive_, "--dry-run"});
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(ReadFile(archive_), grown);
  const Result r = Pakx({"rebuild", archive_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("belong to no entry: bytes "), std::string::npos) << r.out;
  uint64_t data = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string sel = "#" + std::to_string(i);
    const Result now = Pakx({"cat", archive_, sel});
    // Entries 0 and 1 must hold the track of their last round, 2 and 3 what SetUp gave them.
    EXPECT_EQ(Str(now.out), i == 0 ? Vorbis(24) : i == 1 ? Wav(3000, 25) : data_[static_cast<std::size_t>(i)]) << sel;
    data += now.out.size();
  }
  // The header, the slots and the slot after the last, then the data.
  EXPECT_EQ(ReadFile(archive_).size(), libpak::SlotPosition(5) + data);
  const Result check = Pakx({"check", archive_});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_EQ(ReadFile(archive_ + ".orig"), grown);
  // A second run finds no dead bytes and must say so and leave the file alone, so rebuilding is
  // safe to repeat.
  const Result again = Pakx({"rebuild", archive_, "--no-backup"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "'" + archive_ + "' is packed already: every byte after its directory belongs to an entry; "
                       "nothing was written\n");
}

// Entries may share data or lie inside one another. Each case records what `cat` and `check` say,
// rebuilds, and asks again, since the data moves and offsets cannot be compared. Data that
// overlaps without one entry holding the other is refused.
TEST_F(Mod, RebuildOfSharedOverlappedAndGappedData) {
  struct Case {
    const char* what;
    std::vector<EntrySpec> entries;  // dataOffset relative to the data start
    Bytes tail;                      // bytes after the entries' data
    int exitCode;
    std::string out;                 // a line standard output holds, or standard error when refused
  };
  const Bytes a = PlainData(1000, 1), b = PlainData(500, 2);
  // Without an offset the builder places the data itself. With one, the slot points there, but the
  // entry's own bytes are still written in sequence and belong to no entry.
  auto at = [](const char* name, Bytes data, std::optional<int32_t> offset = std::nullopt) {
    EntrySpec e;
    e.name = name;
    e.data = std::move(data);
    e.dataOffset = offset;
    return e;
  };
  // With three entries the data starts at byte 288. In "shared", a takes 288-1287 and b 1288-1787;
  // the unused copy of a2 and the 700-byte tail make 1788-3487, one run of 1700. In "overlapped"
  // the unused copy of inner, 1288-1487, lies between a and b, so there are two runs.
  const std::vector<Case> cases = {
      {"shared", {at("a", a), at("b", b), at("a2", a, 0)}, PlainData(700, 9), 0, "1700 bytes) in 1 run belong to no entry: bytes 1788-3487"},
      {"overlapped", {at("a", a), at("inner", Bytes(a.begin() + 100, a.begin() + 300), 100), at("b", b)},
       PlainData(64, 5), 0, "264 bytes) in 2 runs belong to no entry: bytes 1288-1487 (200 bytes), bytes 1988-2051 (64 bytes)"},
      {"gap of unknown bytes", {at("a", a), at("b", b)}, PlainData(333, 4), 0, "333 bytes) in 1 run belong to no entry"},
      {"partly overlapping", {at("a", a), at("c", Bytes(a.begin() + 900, a.end()), 900), at("d", Bytes(a.begin() + 950, a.end()))}, {}, 1,
       "overlap without one holding the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PakBuilder builder;
    // Where the builder puts the data: after the slot past the last.
    const int32_t start = static_cast<int32_t>(libpak::SlotPosition(c.entries.size() + 1));
    // Taken by value, because its offset is turned from one relative to the data into one in the
    // file: 100 for inner becomes 288 + 100 = 388.
    for (EntrySpec e : c.entries) {
      if (e.dataOffset) e.dataOffset = start + *e.dataOffset;
      builder.Add(e);
    }
    Bytes pak = builder.Build();
    pak.insert(pak.end(), c.tail.begin(), c.tail.end());
    // Entry d's slot is rewritten after the build to start 950 bytes into the data and run for
    // 100. That is 1238-1337, while a ends at 1287, so neither holds the other.
    if (std::string(c.what) == "partly overlapping") {
      // d: from byte 950 of a for 100 bytes, past a's end into b.
      unsigned char* slot = &pak[libpak::SlotPosition(2)];
      libpak::WriteU32LE(slot + libpak::kDataOffsetOffset, static_cast<uint32_t>(start + 950));
      libpak::WriteU32LE(slot + libpak::kStoredSizeOffset, 100);
    }
    const std::string file = tmp_.File("r");
    WriteFile(file, pak);
    // The file name is the same for each case, so the backup of the last rebuild is removed before
    // the next one.
    fs::remove(file + ".orig");
    std::map<int, std::string> before;
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      before[static_cast<int>(i)] = Pakx({"cat", file, "#" + std::to_string(i)}).out;
    // Shared or overlapping data may make check complain even before the rebuild, so its result is
    // compared with itself and not with 0.
    const Result checkBefore = Pakx({"check", file});
    const Result r = Pakx({"rebuild", file});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE((c.exitCode ? r.err : r.out).find(c.out), std::string::npos) << r.out << r.err;
    if (c.exitCode != 0) {
      // A refused rebuild must leave the file byte for byte as it was; there is nothing more to
      // compare after that.
      EXPECT_EQ(ReadFile(file), pak);
      continue;
    }
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ(Pakx({"cat", file, "#" + std::to_string(i)}).out, before[static_cast<int>(i)]) << i;
    // check finds what it found before (shared data, overlaps), nothing new.
    const Result checkAfter = Pakx({"check", file});
    EXPECT_EQ(checkAfter.exitCode, checkBefore.exitCode) << checkAfter.out;
    // The first line of check's output is left out of the comparison; the findings after it must
    // be the same.
    EXPECT_EQ(checkAfter.out.substr(checkAfter.out.find('\n')), checkBefore.out.substr(checkBefore.out.find('\n')));
    // a and b once: shared and inner data stay inside a.
    if (std::string(c.what) != "gap of unknown bytes") {
      EXPECT_EQ(ReadFile(file).size(), libpak::SlotPosition(4) + a.size() + b.size());
    }
  }
}

}  // namespace
}  // namespace pakxtest
