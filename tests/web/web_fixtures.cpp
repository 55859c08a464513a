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

Bytes Track(const Bytes& demo, const pakx::Directory& dir, const std::string& name) {
  for (const pakx::Entry& e : dir.entries)
    if (e.RawName() == name) return Bytes(demo.begin() + e.offset, demo.begin() + e.End());
  std::fprintf(stderr, "web_fixtures: no %s in the demo archive\n", name.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_fixtures DEMO_ARCHIVE DIR\n");
    return 2;
  }
  const Bytes demo = paktest::ReadFile(argv[1]);
  const pakx::Directory dir = pakx::ParseDirectory({demo.data(), demo.size()}, demo.size());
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
  return 0;
}
