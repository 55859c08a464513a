// Writes the archives the browser test opens: web_fixtures DEMO_ARCHIVE DIR
#include <cstdio>
#include <string>

#include "libpak/directory.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using paktest::Bytes;
using paktest::EntrySpec;
using paktest::PakBuilder;

Bytes Track(const Bytes& demo, const libpak::Directory& dir, const std::string& name) {
  for (const libpak::Entry& e : dir.entries)
    if (e.RawName() == name) return Bytes(demo.begin() + e.offset, demo.begin() + e.End());
  std::fprintf(stderr, "web_fixtures: no %s in the demo archive\n", name.c_str());
  std::exit(1);
}

// A PCM WAV of `frames` frames of silence.
Bytes Wav(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames) {
  const uint32_t block = channels * (bits / 8u), data = frames * block;
  Bytes b;
  const auto put = [&](uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
  };
  const auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF"), put(36 + data, 4), tag("WAVE");
  tag("fmt "), put(16, 4), put(1, 2), put(channels, 2), put(rate, 4), put(rate * block, 4), put(block, 2), put(bits, 2);
  tag("data"), put(data, 4);
  b.resize(b.size() + data, bits == 8 ? 0x80 : 0);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_fixtures DEMO_ARCHIVE DIR\n");
    return 2;
  }
  const Bytes demo = paktest::ReadFile(argv[1]);
  const libpak::Directory dir = libpak::ParseDirectory({demo.data(), demo.size()}, demo.size());
  const std::string out = argv[2];
  const auto write = [&](const char* name, const Bytes& bytes) { paktest::WriteFile(out + "/" + name, bytes); };

  // Real tracks, markup and a code-page byte in names, two entries that
  // save to one name, and one whose data lies outside the file.
  PakBuilder mixed;
  mixed.Add("theme_a.ogg", Track(demo, dir, "theme_a.ogg"));
  mixed.Add("<img src=x onerror=a()>", Track(demo, dir, "chime.wav"));
  mixed.Add("<b>bold</b>", paktest::PlainData(300, 1));
  mixed.Add("Theme.ogg", Track(demo, dir, "battle.ogg"));
  mixed.Add("Theme.ogg", Track(demo, dir, "ambient_cave.ogg"));
  mixed.Add(EntrySpec{"broken.ogg", {}, {}, 5000, 0x7FFFF000});
  mixed.Add("caf\xe9.wav", Track(demo, dir, "door_open.wav"));
  write("mixed.pak", mixed.Build());

  write("empty.pak", PakBuilder().Build());
  Bytes notPak = PakBuilder().Add("a.ogg", paktest::OggData(100, 1)).Build();
  notPak[0] = 'P', notPak[1] = 'A', notPak[2] = 'K';
  write("not-pak.bin", notPak);
  write("short.bin", Bytes{'p', 'a', 'k', ' ', 1});
  write("past-end.pak", PakBuilder().Add("a.ogg", paktest::OggData(100, 1)).EntryCount(1000).Build());

  PakBuilder many;
  for (int i = 0; i < 100000; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "track%06d.ogg", i);
    many.Add(name, paktest::OggData(8 + i % 8, static_cast<uint32_t>(i)));
  }
  write("many.pak", many.Build());

  // A WAV whose decoded waveform would be 60 times its size: 8 channels of
  // 8-bit samples at 3 kHz, decoded at 44.1 kHz into 32-bit floats.
  PakBuilder hostile;
  hostile.Add("chime.wav", Track(demo, dir, "chime.wav"));
  hostile.Add("wide.wav", Wav(8, 3000, 8, 3000 * 300));
  write("wide-wav.pak", hostile.Build());

  // Entries of every size class a zip treats differently: larger than a
  // checksum chunk (and not a multiple of it), large, small, empty, shared.
  PakBuilder sizes;
  sizes.Add("long.ogg", paktest::OggData((20 << 20) + 3, 7));
  sizes.Add("mid.wav", paktest::WavData(100 << 10, 8));
  sizes.Add("one.bin", paktest::PlainData(1, 9));
  sizes.Add("empty.bin", paktest::PlainData(0, 9));
  sizes.Add("edge.bin", paktest::PlainData(64 << 10, 10));
  sizes.Add("below.bin", paktest::PlainData((64 << 10) - 1, 11));
  sizes.Add("large.bin", paktest::PlainData((8 << 20) * 2, 12));
  write("sizes.pak", sizes.Build());

  // Many one-byte entries, for the zip's batches.
  PakBuilder tiny;
  for (int i = 0; i < 65536; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "b%05d.bin", i);
    tiny.Add(name, paktest::PlainData(1, static_cast<uint32_t>(i)));
  }
  write("tiny.pak", tiny.Build());

  // Lengths at the edges of rounding, mono 8-bit at 10 kHz: 0.4999 s,
  // 0.4994 s, 62.5 ms exactly, 2.5 s and 59.5 s.
  PakBuilder lengths;
  for (const uint32_t frames : {4999u, 4994u, 625u, 25000u, 595000u})
    lengths.Add("l" + std::to_string(frames) + ".wav", Wav(1, 10000, 8, frames));
  write("lengths.pak", lengths.Build());

  // Twelve entries, more than the demo's rows.
  PakBuilder twelve;
  for (int i = 0; i < 12; ++i) twelve.Add("t" + std::to_string(i) + ".ogg", Track(demo, dir, "battle.ogg"));
  write("twelve.pak", twelve.Build());
  return 0;
}
