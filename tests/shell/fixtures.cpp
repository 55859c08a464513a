/*
 * Builds the archives in memory and, for the one with odd names, the rows its list must show.
 * Within an archive the data sizes and patterns differ, so one entry cannot pass for another.
 */
#include "tests/shell/fixtures.h"

namespace e2e {

using paktest::EntrySpec;
using paktest::Pattern;

paktest::PakBuilder NamesArchive() {
  paktest::PakBuilder b;
  b.Add("first", Pattern(100, 1));
  b.Add(EntrySpec{"", Pattern(101, 2), 0, {}, {}});
  b.Add(EntrySpec{"ABCDEFGHIJKLMNOPQRSTUVW", Pattern(102, 3), 40, {}, {}});
  b.Add(EntrySpec{std::string("ab\0cd", 5), Pattern(103, 4), 5, {}, {}});
  b.Add("first", Pattern(104, 5));
  b.Add(EntrySpec{"xyzzy", Pattern(105, 6), 3, {}, {}});
  b.Add(EntrySpec{"ABCDEFGHIJKLMNOPQRSTUVW", Pattern(106, 7), 23, {}, {}});
  return b;
}

std::vector<std::string> NamesArchiveRows() {
  // The stored length, at most 23, cuts first, then a zero byte: "xyzzy" with length 3 shows
  // "xyz".
  return {"first", "", "ABCDEFGHIJKLMNOPQRSTUVW", "ab", "first", "xyz", "ABCDEFGHIJKLMNOPQRSTUVW"};
}

paktest::PakBuilder ChunkArchive() {
  paktest::PakBuilder b;
  b.Add("small.ogg", Pattern(700, 11));
  b.Add("kilo.ogg", Pattern(1024, 12));
  b.Add("kiloplus.ogg", Pattern(1025, 13));
  // 2500 bytes take two full chunks and a rest of 452.
  b.Add(EntrySpec{"derived.wav", Pattern(2500, 14), {}, 0, {}});
  b.Add("last.ogg", Pattern(300, 15));
  return b;
}

paktest::PakBuilder ReadOnlyArchive() {
  paktest::PakBuilder b;
  b.Add("locked.ogg", Pattern(1500, 21));
  b.Add("sealed.wav", Pattern(40, 22));
  return b;
}

}  // namespace e2e
