// Writes the seed corpus of one fuzz target: archives built with the tests'
// archive builder, each one a shape the readers treat differently (derived
// sizes, names cut short, truncated directories, entries past the end).
//
//   fuzz_seeds <target> <folder>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/core/handlers.h"
#include "libpak/pak_format.h"
#include "fuzz/mod_zip.h"
#include "tests/support/damage.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"

namespace {

using paktest::Bytes;
using paktest::EntrySpec;
using paktest::Pattern;
using paktest::PakBuilder;

EntrySpec Entry(std::string name, std::size_t size, uint32_t seed) {
  EntrySpec e;
  e.name = std::move(name);
  e.data = Pattern(size, seed);
  return e;
}

Bytes Cut(Bytes b, std::size_t size) {
  b.resize(std::min(b.size(), size));
  return b;
}

// Archives in the shapes the window program and pakx read.
std::vector<Bytes> ArchiveSeeds() {
  std::vector<Bytes> seeds;
  // A typical archive; the first entry's size is derived from the next one.
  {
    EntrySpec derived = Entry("title.ogg", 300, 1);
    derived.storedSize = 0;
    seeds.push_back(PakBuilder()
                        .Add(derived)
                        .Add(Entry("battle.ogg", 700, 2))
                        .Add(Entry("ending.wav", 1025, 3))
                        .Build());
  }
  // Chunk boundaries: exactly one chunk, two chunks, two and a bit.
  seeds.push_back(PakBuilder().Add(Entry("one.ogg", pak::kChunkSize, 4)).Build());
  seeds.push_back(PakBuilder()
                      .Add(Entry("two.ogg", 2 * pak::kChunkSize, 5))
                      .Add(Entry("more.ogg", 2500, 6))
                      .Build());
  // No entries; a negative count.
  seeds.push_back(PakBuilder().Build());
  seeds.push_back(PakBuilder().Add(Entry("a", 10, 7)).EntryCount(-1).Build());
  // Not an archive: the signature in capitals, or cut short by a zero byte.
  seeds.push_back(PakBuilder().Add(Entry("a", 10, 8)).Signature(0x204B4150).Build());
  seeds.push_back(PakBuilder().Add(Entry("a", 10, 8)).Signature(0x006B6170).Build());
  // Shorter than the header; a directory shorter than the count says.
  seeds.push_back(Cut(PakBuilder().Build(), 5));
  seeds.push_back(Cut(PakBuilder().Add(Entry("a", 4, 9)).EntryCount(5).Build(), 200));
  // Names: empty, longer than 23 characters, with a zero byte inside.
  {
    EntrySpec empty = Entry("", 5, 10);
    EntrySpec longName = Entry("a_name_longer_than_twenty_three.ogg", 5, 11);
    EntrySpec zero = Entry(std::string("cut\0here", 8), 5, 12);
    EntrySpec overLength = Entry("x.ogg", 5, 13);
    overLength.nameLength = 200;
    seeds.push_back(PakBuilder().Add(empty).Add(longName).Add(zero).Add(overLength).Build());
  }
  // Malformed sizes and offsets: negative, past the end, running past it,
  // duplicate names, a derived size from a smaller next offset.
  {
    EntrySpec negativeSize = Entry("neg.ogg", 8, 14);
    negativeSize.storedSize = -5;
    EntrySpec negativeOffset = Entry("negoff.ogg", 8, 15);
    negativeOffset.dataOffset = -64;
    EntrySpec pastEnd = Entry("past.ogg", 8, 16);
    pastEnd.dataOffset = 0x7FFFFF00;
    EntrySpec runsOver = Entry("over.ogg", 8, 17);
    runsOver.storedSize = 5000;
    EntrySpec backwards = Entry("dup.ogg", 8, 18);
    backwards.storedSize = 0;
    backwards.dataOffset = 400;
    EntrySpec again = Entry("dup.ogg", 8, 19);
    again.dataOffset = 100;
    seeds.push_back(PakBuilder()
                        .Add(negativeSize)
                        .Add(negativeOffset)
                        .Add(pastEnd)
                        .Add(runsOver)
                        .Add(backwards)
                        .Add(again)
                        .Build());
  }
  // The last entry's size derived from the slot after the directory, and
  // the same with that slot cut off.
  {
    EntrySpec last = Entry("last.ogg", 50, 20);
    last.storedSize = 0;
    const Bytes whole = PakBuilder().Add(Entry("first.ogg", 20, 21)).Add(last).Build();
    seeds.push_back(whole);
    seeds.push_back(Cut(whole, libpak::SlotPosition(2) + 16));
  }
  return seeds;
}

void Append(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
void AppendU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void AppendU32(Bytes& b, uint32_t v) {
  AppendU16(b, static_cast<uint16_t>(v));
  AppendU16(b, static_cast<uint16_t>(v >> 16));
}

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, zero start value.
uint32_t OggCrc(const Bytes& page) {
  uint32_t crc = 0;
  for (const unsigned char c : page) {
    crc ^= static_cast<uint32_t>(c) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// One Ogg page holding one packet of at most 255 bytes.
Bytes OggPage(uint8_t flags, uint64_t granule, uint32_t serial, uint32_t sequence, const Bytes& packet) {
  Bytes page;
  Append(page, "OggS");
  page.push_back(0);
  page.push_back(flags);
  AppendU32(page, static_cast<uint32_t>(granule));
  AppendU32(page, static_cast<uint32_t>(granule >> 32));
  AppendU32(page, serial);
  AppendU32(page, sequence);
  AppendU32(page, 0);  // CRC, filled in below
  page.push_back(1);
  page.push_back(static_cast<unsigned char>(packet.size()));
  page.insert(page.end(), packet.begin(), packet.end());
  libpak::WriteU32LE(&page[22], OggCrc(page));
  return page;
}

Bytes VorbisIdentification(uint8_t channels, uint32_t rate) {
  Bytes p{0x01};
  Append(p, "vorbis");
  AppendU32(p, 0);  // version
  p.push_back(channels);
  AppendU32(p, rate);
  for (int i = 0; i < 3; ++i) AppendU32(p, 0);  // bitrates
  p.push_back(0xB8);  // block sizes
  p.push_back(1);     // framing
  return p;
}

Bytes Ogg(uint8_t channels, uint32_t rate, uint64_t lastGranule) {
  Bytes b = OggPage(2, 0, 0x1234, 0, VorbisIdentification(channels, rate));
  const Bytes middle = OggPage(0, ~uint64_t{0}, 0x1234, 1, Pattern(200, 30));
  const Bytes end = OggPage(4, lastGranule, 0x1234, 2, Pattern(40, 31));
  b.insert(b.end(), middle.begin(), middle.end());
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

// RIFF/WAVE with optional chunks before "fmt " and a data chunk of `dataSize`
// (as declared) followed by `dataBytes` bytes.
Bytes Wav(uint16_t channels, uint32_t rate, uint32_t byteRate, uint32_t dataSize, std::size_t dataBytes,
          bool listFirst) {
  Bytes b;
  Append(b, "RIFF");
  AppendU32(b, 0);
  Append(b, "WAVE");
  if (listFirst) {
    Append(b, "LIST");
    AppendU32(b, 5);  // odd: padded to 6
    Append(b, "INFOx");
    b.push_back(0);
  }
  Append(b, "fmt ");
  AppendU32(b, 16);
  AppendU16(b, 1);  // PCM
  AppendU16(b, channels);
  AppendU32(b, rate);
  AppendU32(b, byteRate);
  AppendU16(b, static_cast<uint16_t>(channels * 2));
  AppendU16(b, 16);
  Append(b, "data");
  AppendU32(b, dataSize);
  const Bytes data = Pattern(dataBytes, 32);
  b.insert(b.end(), data.begin(), data.end());
  libpak::WriteU32LE(&b[4], static_cast<uint32_t>(b.size() - 8));
  return b;
}

std::vector<Bytes> AudioSeeds() {
  std::vector<Bytes> seeds;
  seeds.push_back(Ogg(2, 44100, 441000));
  seeds.push_back(Ogg(1, 22050, 0));
  seeds.push_back(Cut(Ogg(2, 44100, 441000), 58));  // identification page only
  seeds.push_back(Cut(Ogg(2, 44100, 441000), 28));  // cut inside the first page
  seeds.push_back(Wav(2, 44100, 176400, 400, 400, false));
  seeds.push_back(Wav(1, 8000, 0, 0xFFFFFFFF, 300, true));  // streaming size, derived rate
  seeds.push_back(Cut(Wav(2, 44100, 176400, 400, 400, false), 30));
  Bytes data;
  Append(data, "not audio at all");
  seeds.push_back(data);
  return seeds;
}

// Archives for the inspector: four bytes that steer the order, short and
// failed reads, then the archive (its audio entries together, close and far
// apart, and the archive shapes).
std::vector<Bytes> InspectorSeeds() {
  std::vector<Bytes> archives = ArchiveSeeds();
  PakBuilder close, apart;
  const std::vector<Bytes> audio = AudioSeeds();
  for (std::size_t i = 0; i < audio.size(); ++i) {
    close.Add("a" + std::to_string(i), audio[i]);
    apart.Add("a" + std::to_string(i), audio[i]);
    apart.Add("gap" + std::to_string(i), Pattern(4000, static_cast<uint32_t>(i)));
  }
  // An Ogg stream whose last page lies further back than the first tail.
  Bytes longTail = Ogg(2, 44100, 441000);
  const Bytes after = Pattern(20000, 99);
  longTail.insert(longTail.end(), after.begin(), after.end());
  close.Add("long tail", longTail);
  archives.push_back(close.Build());
  archives.push_back(apart.Build());
  std::vector<Bytes> seeds;
  const unsigned char controls[][4] = {{1, 0, 0, 0x00}, {2, 0, 15, 0x03}, {3, 0, 4, 0x30}, {4, 0, 1, 0x44}};
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const unsigned char* c = controls[i % 4];
    Bytes seed(c, c + 4);
    seed.insert(seed.end(), archives[i].begin(), archives[i].end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Entry names as the names fuzzer reads them: code page, index, raw bytes.
std::vector<Bytes> NameSeeds() {
  const std::vector<std::string> names = {
      "title.ogg", "CON", "con.ogg", "Nul .wav", "COM1", "lpt9.txt", "..", ".", ".hidden",
      "a/b\\c", "trail. . ", "   ", "\x01tab\there\x7f", "what?<>:\"|*",
      "caf\xE9 \xB9", "COM\xB9", "\x81\x8D\x8F\x90\x9D", "\xC0\xFF\xA0", "", "conin$",
  };
  std::vector<Bytes> seeds;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Bytes b{static_cast<unsigned char>(i % 7)};
    AppendU32(b, static_cast<uint32_t>(i));
    Append(b, names[i]);
    seeds.push_back(b);
  }
  return seeds;
}

// Files for the pre-flight: entry type, entry format, piece size, file.
std::vector<Bytes> PreflightSeeds() {
  std::vector<Bytes> seeds;
  const unsigned char controls[][3] = {{1, 0x84, 0}, {1, 0x85, 6}, {2, 0x84, 255}, {2, 0x00, 3}};
  std::size_t i = 0;
  for (const Bytes& audio : AudioSeeds()) {
    const unsigned char* c = controls[i++ % 4];
    Bytes seed(c, c + 3);
    seed.insert(seed.end(), audio.begin(), audio.end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Archives for the rewrite plan: replacements (entry, size, flags), then
// the archive.
std::vector<Bytes> RewriteSeeds() {
  std::vector<Bytes> seeds;
  const unsigned char controls[][13] = {
      {1, 0, 20, 0, 0},
      {2, 0, 200, 1, 0, 1, 10, 0, 2},
      {3, 1, 0, 0, 1, 0, 5, 0, 4, 2, 50, 0, 0},
      {1, 9, 20, 0, 0},
  };
  const std::size_t lengths[] = {5, 9, 13, 5};
  std::size_t i = 0;
  for (const Bytes& archive : ArchiveSeeds()) {
    const std::size_t k = i++ % 4;
    Bytes seed(controls[k], controls[k] + lengths[k]);
    seed.insert(seed.end(), archive.begin(), archive.end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Files for the conversion, behind the byte that steers its options: each
// real fixture whole, cut short, and with a header that lies (a WAV data
// size or a FLAC sample count of hours), plus the empty file.
std::vector<Bytes> ConvertSeeds() {
  struct File {
    const char* name;
    Bytes bytes;
  };
  static const std::vector<File> files = {
#include "convert_seed_files.inc"
  };
  std::vector<Bytes> seeds;
  unsigned char steer = 0;
  auto add = [&](const Bytes& file) {
    Bytes seed{steer++};
    seed.insert(seed.end(), file.begin(), file.end());
    seeds.push_back(std::move(seed));
  };
  add({});
  for (const File& f : files) {
    add(f.bytes);
    add(Cut(f.bytes, f.bytes.size() / 2));
    add(Cut(f.bytes, std::min<std::size_t>(f.bytes.size(), 60)));
    Bytes lying = f.bytes;
    if (lying.size() > 44 && std::memcmp(lying.data(), "RIFF", 4) == 0) {
      lying[40] = lying[41] = lying[42] = 0xF0, lying[43] = 0x7F;  // data: 2 GiB
    } else if (lying.size() > 26 && std::memcmp(lying.data(), "fLaC", 4) == 0) {
      lying[21] = (lying[21] & 0xF0) | 0x0F, lying[22] = lying[23] = lying[24] = lying[25] = 0xFF;  // samples: 2^36 - 1
    }
    add(lying);
  }
  return seeds;
}

// Mod zips as pakx writes them: no change, one, several sharing a name.
std::vector<Bytes> ModSeeds() {
  std::vector<Bytes> seeds;
  for (std::size_t n : {0, 1, 3}) {
    libpak::ModManifest m;
    m.name = "seed \"mod\" " + std::to_string(n);
    m.madeBy = "pakx seed";
    if (n == 1) m.description = "one\ttrack";
    std::vector<std::vector<unsigned char>> tracks;
    for (std::size_t k = 0; k < n; ++k) {
      libpak::ModChange c;
      c.index = static_cast<uint32_t>(k * 7);
      c.name = k == 2 ? "d\xc3\xa9j\xc3\xa0.ogg" : "battle.ogg";
      c.beforeSize = 100 + k;
      c.beforeCrc = 0x1a2b3c4du + static_cast<uint32_t>(k);
      c.file = std::to_string(c.index) + "-battle.ogg";
      tracks.push_back(paktest::Pattern(50 + 10 * k, static_cast<uint32_t>(k + 1)));
      c.afterSize = tracks.back().size();
      c.afterCrc = libpak::Crc32(0, tracks.back());
      c.afterSha256 = std::string(64, 'a');
      m.changes.push_back(c);
    }
    seeds.push_back(fuzzmod::Build(*libpak::ModZipPieces(m), tracks));
  }
  return seeds;
}

using Generator = std::function<std::vector<Bytes>()>;

const std::map<std::string, Generator>& Generators() {
  static const std::map<std::string, Generator> generators = {
      {"handlers", ArchiveSeeds},
      {"pakx_directory", ArchiveSeeds},
      {"pakx_check", ArchiveSeeds},
      {"pakx_audio", AudioSeeds},
      {"convert", ConvertSeeds},
      {"pakx_inspector", InspectorSeeds},
      {"pakx_names", NameSeeds},
      {"pakx_preflight", PreflightSeeds},
      {"pakx_rewrite", RewriteSeeds},
      {"mod_zip", ModSeeds},
  };
  return generators;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !Generators().count(argv[1])) {
    std::fprintf(stderr, "usage: fuzz_seeds <target> <folder>\ntargets:");
    for (const auto& [name, unused] : Generators()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);
  const std::vector<Bytes> seeds = Generators().at(argv[1])();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%02zu", i);
    paktest::WriteFile((folder / name).string(), seeds[i]);
  }
  return 0;
}
