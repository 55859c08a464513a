// `pakx check` on an arbitrary archive: the findings of the directory that
// pakx's reader makes of it. Each finding is verified against the entries
// it names, and what check says can be extracted really lies in the file.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpak/check.h"
#include "libpak/directory.h"

namespace {

using libpak::FindingKind;

// Works on bytes, without decoding the text: it refuses bytes below 0x20, DEL, and the control
// characters U+0080 to U+009F, which UTF-8 writes as C2 followed by 80 to 9F. So C2 85 is refused,
// while C2 A9 passes, as does a C2 that ends the line.
bool Printable(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

// The ranges are half-open, so ranges that only touch do not intersect: [0, 96) and [96, 100) give
// false. An empty range strictly inside another gives true, which is why the completeness loops
// skip entries without data before calling this.
bool Intersect(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 < b1 && b0 < a1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> file(data, data + size);
  const libpak::Directory dir = libpak::ParseDirectory(std::span<const unsigned char>(file), size);
  const std::vector<libpak::Finding> findings = libpak::Check(dir);
  const std::vector<libpak::Entry>& entries = dir.entries;
  const int64_t n = static_cast<int64_t>(entries.size());

  // Archive-level findings first, then the entries' in entry order.
  std::size_t archiveLevel = 0;
  // Starting at -1 lets archive-level findings, whose entry is -1, come first. After a finding for
  // entry 0 or later, another -1 fails the order check.
  int64_t last = -1;
  for (const libpak::Finding& f : findings) {
    FUZZ_CHECK(!f.message.empty(), "empty finding");
    FUZZ_CHECK(Printable(f.message), "a finding with a control character");
    // -1 stands for no entry. The loops below index `entries` with these two numbers and rely on
    // this range.
    FUZZ_CHECK(f.entry >= -1 && f.entry < n && f.other >= -1 && f.other < n, "finding names no entry");
    FUZZ_CHECK(f.entry >= last, "findings out of entry order");
    last = f.entry;
    if (f.entry == -1) {
      FUZZ_CHECK(f.kind == FindingKind::Directory, "an entry finding without an entry");
      ++archiveLevel;
    } else {
      FUZZ_CHECK(f.kind != FindingKind::Directory, "a directory finding on an entry");
    }
  }
  FUZZ_CHECK(archiveLevel == dir.problems.size(), "directory problems not all reported");

  // Tallies per entry, written by `e.index` and partly read by position, so an entry's index must
  // equal its place in `entries`.
  std::vector<int> defects(entries.size()), overlaps(entries.size()), empties(entries.size());
  for (const libpak::Finding& f : findings) {
    if (f.entry < 0) continue;
    const libpak::Entry& e = entries[static_cast<std::size_t>(f.entry)];
    switch (f.kind) {
      case FindingKind::SizeUnknown:
      case FindingKind::NegativeSize:
      case FindingKind::OutsideFile:
        ++defects[e.index];
        break;
      case FindingKind::DerivedMismatch:
        // A stored size of 0 means the size was derived from the next slot's offset, so only such
        // an entry can have this mismatch.
        FUZZ_CHECK(e.storedSize == 0 && e.InFile(size), "a mismatch on a size that is not derived");
        break;
      case FindingKind::Overlap: {
        ++overlaps[e.index];
        FUZZ_CHECK(e.InFile(size) && e.size > 0, "an overlap of an entry without data in the file");
        if (f.other < 0) {
          // The directory is a 32-byte header and 64 bytes per parsed entry. With two entries it
          // ends at 160: data starting at 159 overlaps it, data starting at 160 does not.
          FUZZ_CHECK(Intersect(e.offset, e.End(), 0, 32 + 64 * n), "no overlap with the directory");
        } else {
          const libpak::Entry& o = entries[static_cast<std::size_t>(f.other)];
          FUZZ_CHECK(o.InFile(size) && Intersect(e.offset, e.End(), o.offset, o.End()), "no overlap");
        }
        break;
      }
      case FindingKind::EmptyName:
        ++empties[e.index];
        break;
      case FindingKind::DuplicateName:
        // A duplicate points back to an earlier entry, so the first holder of a name is not itself
        // reported against a later one. Names are compared as raw bytes, and empty ones have their
        // own finding.
        FUZZ_CHECK(f.other >= 0 && f.other < f.entry, "duplicate of a later entry");
        FUZZ_CHECK(e.rawLength > 0 && e.RawName() == entries[static_cast<std::size_t>(f.other)].RawName(),
                   "duplicate of another name");
        break;
      // Not reached: the first loop allows this kind only with entry -1, which is skipped above.
      case FindingKind::Directory:
        break;
    }
  }

  for (const libpak::Entry& e : entries) {
    const std::string defect = libpak::EntryDefect(e, size);
    // What check calls extractable lies wholly in the file.
    FUZZ_CHECK(defect.empty() == e.InFile(size), "defect and range disagree");
    if (defect.empty()) {
      FUZZ_CHECK(e.offset >= 0 && e.size >= 0 && static_cast<uint64_t>(e.End()) <= size,
                 "an extractable entry outside the file");
    }
    // The three defect kinds share one tally, so an entry that is both negative in size and
    // outside the file must still get a single finding.
    FUZZ_CHECK(defects[e.index] == (defect.empty() ? 0 : 1), "an entry defect reported not exactly once");
    FUZZ_CHECK(empties[e.index] == (e.rawLength == 0 ? 1 : 0), "empty name reported wrongly");
  }

  // Overlaps are complete: of two entries sharing bytes (or an entry and
  // the directory), at least one is reported.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const libpak::Entry& a = entries[i];
    if (!a.InFile(size) || a.size <= 0) continue;
    if (Intersect(a.offset, a.End(), 0, 32 + 64 * n)) FUZZ_CHECK(overlaps[i] > 0, "overlap with the directory missed");
    // Intersect is symmetric, so starting at i + 1 tests each pair once.
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      const libpak::Entry& b = entries[j];
      if (!b.InFile(size) || b.size <= 0) continue;
      if (Intersect(a.offset, a.End(), b.offset, b.End()))
        FUZZ_CHECK(overlaps[i] + overlaps[j] > 0, "overlap of two entries missed");
    }
  }

  // The code page changes the wording only.
  const std::vector<libpak::Finding> again = libpak::Check(dir, libpak::CodePage::Dos866);
  // Must come before the loop, which indexes `findings` by positions in `again`. Messages are left
  // out of the comparison because their wording may differ.
  FUZZ_CHECK(again.size() == findings.size(), "the code page changed the findings");
  for (std::size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].kind == findings[i].kind && again[i].entry == findings[i].entry &&
                   again[i].other == findings[i].other,
               "the code page changed the findings");
  }
  return 0;
}
