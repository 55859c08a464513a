/*
 * Finds structural problems by comparing what the directory claims about each entry with the file
 * size, the other entries and the directory's own range. Check first builds tables over all
 * entries (sorted data starts, first bearer of each name, overlaps), then makes one pass in entry
 * order that turns them into messages. Tables are filled by position and read by index, so an
 * entry's index must equal its position in dir.entries.
 */
#include "pakx/check.h"

#include <algorithm>
#include <numeric>

namespace pakx {

namespace {

// Half-open: the second number is the first byte after the range, so 5 bytes from 10 show as [10,
// 15).
std::string Range(int64_t from, int64_t to) {
  return "[" + std::to_string(from) + ", " + std::to_string(to) + ")";
}

}  // namespace

std::string EntryLabel(const Entry& e, CodePage cp) {
  return "entry " + std::to_string(e.index) + " '" + Printable(DecodeName(e.RawName(), cp)) + "'";
}

std::string EntryDefect(const Entry& e, uint64_t fileSize) {
  if (!e.sizeKnown) {
    // A derived size needs the offset stored in the slot after the entry's own, so entry 4 points
    // at the offset field of slot 5.
    const uint64_t at = pak::kDirectoryOffset + pak::kEntrySize * (uint64_t{e.index} + 1) + pak::kDataOffsetOffset;
    return "size derives from the offset at byte " + std::to_string(at) + ", past the end of the file";
  }
  if (e.size < 0)
    return (e.storedSize == 0 ? "derived size " : "size ") + std::to_string(e.size) + " is negative";
  // The offset needs its own test: offset -10 with size 50 ends at 40, which alone could pass.
  // Data that ends exactly at the file size is accepted.
  if (e.offset < 0 || static_cast<uint64_t>(e.End()) > fileSize)
    return "data " + Range(e.offset, e.End()) + " lies outside the file (" + std::to_string(fileSize) + " bytes)";
  return "";
}

std::vector<Finding> Check(const Directory& dir, CodePage cp) {
  std::vector<Finding> findings;
  for (const std::string& p : dir.problems) findings.push_back({FindingKind::Directory, -1, -1, p});
  const std::vector<Entry>& entries = dir.entries;

  // Data starts, for "where does the next data begin".
  std::vector<int64_t> starts;
  starts.reserve(entries.size());
  for (const Entry& e : entries)
    if (e.offset >= 0) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());

  // Entries ordered by name, for duplicates.
  std::vector<uint32_t> byName(entries.size());
  std::iota(byName.begin(), byName.end(), 0u);
  // Stable, so equal names stay in entry order and lead back to the first: with entries 2, 5 and 9
  // alike, 5 gets 2, and 9 takes over the 2 from 5.
  std::stable_sort(byName.begin(), byName.end(),
                   [&](uint32_t a, uint32_t b) { return entries[a].RawName() < entries[b].RawName(); });
  std::vector<int64_t> sameNameAs(entries.size(), -1);
  for (std::size_t i = 1; i < byName.size(); ++i) {
    const Entry& e = entries[byName[i]];
    const Entry& prev = entries[byName[i - 1]];
    if (e.rawLength != 0 && e.RawName() == prev.RawName())
      sameNameAs[byName[i]] = sameNameAs[byName[i - 1]] >= 0 ? sameNameAs[byName[i - 1]] : prev.index;
  }

  // Overlaps: sweep the ranges in file order against the furthest end so
  // far; the header and directory come first as a range of their own.
  struct Span {
    int64_t from, to;
    int64_t entry;  // -1: the directory
  };
  std::vector<Span> spans;
  spans.push_back({0, static_cast<int64_t>(pak::kDirectoryOffset + pak::kEntrySize * entries.size()), -1});
  for (const Entry& e : entries)
    if (e.InFile(dir.fileSize) && e.size > 0) spans.push_back({e.offset, e.End(), e.index});
  std::stable_sort(spans.begin() + 1, spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<std::pair<int64_t, Finding>> overlaps;
  Span reach = spans[0];
  // Each span is compared only with the one that reaches furthest, so it yields at most one
  // finding. After [100, 300), the span [150, 200) overlaps and leaves reach alone; [250, 350)
  // then overlaps in [250, 300) and becomes the new reach.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (s.from < reach.to) {
      const std::string with = reach.entry < 0 ? "the directory" : "entry " + std::to_string(reach.entry);
      overlaps.push_back({s.entry, {FindingKind::Overlap, s.entry, reach.entry,
                                    "data " + Range(s.from, s.to) + " overlaps " + with + " in " +
                                        Range(s.from, std::min(s.to, reach.to))}});
    }
    if (s.to > reach.to) reach = s;
  }
  // Back to entry order, which the single cursor nextOverlap relies on below.
  std::stable_sort(overlaps.begin(), overlaps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto nextOverlap = overlaps.begin();

  for (const Entry& e : entries) {
    const std::string label = EntryLabel(e, cp);
    auto add = [&](FindingKind kind, int64_t other, const std::string& what) {
      findings.push_back({kind, e.index, other, label + ": " + what});
    };
    const std::string defect = EntryDefect(e, dir.fileSize);
    if (!defect.empty()) {
      // Same order of tests as in EntryDefect, so the kind matches the message.
      add(!e.sizeKnown ? FindingKind::SizeUnknown : e.size < 0 ? FindingKind::NegativeSize : FindingKind::OutsideFile,
          -1, defect);
    } else if (e.storedSize == 0) {
      // The derived size is right only when the next data in the file
      // begins where this entry's data ends (or the file does).
      const auto next = std::upper_bound(starts.begin(), starts.end(), int64_t{e.offset});
      // Data that starts at the same offset does not count as next: with starts 100, 100 and 300,
      // an entry at 100 must end at 300.
      const int64_t nextStart = next != starts.end() ? *next : static_cast<int64_t>(dir.fileSize);
      if (e.End() != nextStart) {
        add(FindingKind::DerivedMismatch, -1,
            "derived size " + std::to_string(e.size) + " ends at byte " + std::to_string(e.End()) +
                ", but the next data begins at byte " + std::to_string(nextStart));
      }
    }
    for (; nextOverlap != overlaps.end() && nextOverlap->first == e.index; ++nextOverlap) {
      Finding f = nextOverlap->second;
      f.message = label + ": " + f.message;
      findings.push_back(std::move(f));
    }
    if (e.rawLength == 0) add(FindingKind::EmptyName, -1, "empty name");
    if (sameNameAs[e.index] >= 0)
      add(FindingKind::DuplicateName, sameNameAs[e.index], "same name as entry " + std::to_string(sameNameAs[e.index]));
  }
  return findings;
}

}  // namespace pakx
