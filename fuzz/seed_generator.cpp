// Writes the seed corpus of one fuzz target: archives built with the tests'
// archive builder, each one a shape the readers treat differently (derived
// sizes, names cut short, truncated directories, entries past the end).
//
//   fuzz_seeds <target> <folder>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/handlers.h"
#include "archive/pak_format.h"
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
    seeds.push_back(Cut(whole, pak::kDirectoryOffset + 2 * pak::kEntrySize + 16));
  }
  return seeds;
}

using Generator = std::function<std::vector<Bytes>()>;

const std::map<std::string, Generator>& Generators() {
  static const std::map<std::string, Generator> generators = {
      {"handlers", ArchiveSeeds},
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
