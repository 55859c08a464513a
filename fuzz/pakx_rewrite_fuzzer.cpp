// The rewrite plan on arbitrary archives and replacements: when it plans,
// the new archive must hold the new bytes in the replaced entries, every
// other entry's bytes where they were, and no old byte changed but those
// the plan names (replaced data, StoredSize, Spare and DataOffset of
// replaced entries, StoredSize of entries whose size it stored).
//
// Input: a count n (byte 0 % 4), n replacements of 4 bytes (entry, size
// low, size high, flags: bit 0 identical, bit 1 Spare relation size, bit 2
// CRC), then the archive.
#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/rewrite_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n = data[0] % 4;
  if (size < 1 + 4 * n) return 0;
  const std::span<const unsigned char> old(data + 1 + 4 * n, size - 1 - 4 * n);
  const libpak::Directory dir = libpak::ParseDirectory(old, old.size());
  if (dir.entries.empty()) return 0;

  std::vector<libpak::Replacement> reps;
  std::vector<std::vector<unsigned char>> bytes;
  libpak::SpareRelation relation = libpak::SpareRelation::None;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t* r = data + 1 + 4 * i;
    const uint32_t entry = r[0] % (dir.entries.size() + 1);  // one past the end: no such entry
    std::vector<unsigned char> b(std::size_t{r[1]} | static_cast<std::size_t>(r[2] & 0x0F) << 8);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<unsigned char>(k * 31 + i * 7 + 1);
    bool identical = false;
    if ((r[3] & 1) && entry < dir.entries.size() && dir.entries[entry].InFile(old.size())) {
      const libpak::Entry& e = dir.entries[entry];
      b.assign(old.begin() + e.offset, old.begin() + e.End());
      identical = true;
    }
    if (r[3] & 2) relation = libpak::SpareRelation::Size;
    if (r[3] & 4) relation = libpak::SpareRelation::Crc32;
    reps.push_back({entry, b.size(), identical, libpak::Crc32(0, b)});
    bytes.push_back(std::move(b));
  }
  const libpak::RewritePlan plan = libpak::MakeRewritePlan(dir, reps, relation);
  if (plan.refused) {
    FUZZ_CHECK(!plan.problems.empty() && plan.pieces.empty(), "a refusal without a reason, or with pieces");
    return 0;
  }
  std::vector<std::span<const unsigned char>> spans(bytes.begin(), bytes.end());
  const std::vector<unsigned char> now = libpak::ApplyRewritePlan(plan, old, spans);
  FUZZ_CHECK(now.size() == plan.newSize && libpak::PiecesSize(plan.pieces) == plan.newSize,
             "the pieces do not add up to the new size");
  FUZZ_CHECK(plan.newSize <= std::max<uint64_t>(old.size(), libpak::kPositionLimit), "data past 2^31");
  uint64_t at = 0;
  for (const libpak::Piece& p : plan.pieces) {
    FUZZ_CHECK(p.kind != libpak::Piece::Kind::Old || p.from == at, "old bytes moved");
    at += p.size;
  }
  const libpak::Directory after = libpak::ParseDirectory(now, now.size());
  FUZZ_CHECK(after.entries.size() == dir.entries.size(), "the entry count changed");
  std::set<uint64_t> fields;
  std::vector<std::pair<uint64_t, uint64_t>> written;
  for (const libpak::RewriteNote& note : plan.notes) {
    const uint64_t slot = libpak::SlotPosition(note.entry);
    switch (note.kind) {
      case libpak::RewriteNote::Kind::InPlace:
      case libpak::RewriteNote::Kind::AtEnd:
      case libpak::RewriteNote::Kind::Appended:
        fields.insert({slot + libpak::kStoredSizeOffset, slot + libpak::kDataOffsetOffset});
        break;
      case libpak::RewriteNote::Kind::SizeStored: fields.insert(slot + libpak::kStoredSizeOffset); break;
      case libpak::RewriteNote::Kind::SpareKept: fields.insert(slot + libpak::kSpareOffset); break;
      case libpak::RewriteNote::Kind::Identical: break;
    }
  }
  for (uint32_t i = 0; i < dir.entries.size(); ++i) {
    const libpak::Entry& e = after.entries[i];
    const auto r = std::find_if(reps.begin(), reps.end(), [&](const libpak::Replacement& x) { return x.entry == i; });
    if (r != reps.end() && !r->identical) {
      const auto& want = bytes[static_cast<std::size_t>(r - reps.begin())];
      FUZZ_CHECK(e.InFile(now.size()) && e.size == static_cast<int32_t>(want.size()), "a replaced entry's size");
      FUZZ_CHECK(std::equal(want.begin(), want.end(), now.begin() + e.offset), "a replaced entry's bytes");
      // Of the old file, only the entry's own old region takes new data:
      // bytes after it belong to someone even when no entry names them.
      const libpak::Entry& was = dir.entries[i];
      FUZZ_CHECK(static_cast<uint64_t>(e.offset) >= old.size() || (was.size > 0 && e.offset == was.offset),
                 "new data starts inside the old file, outside the entry's old region");
      if (was.sizeKnown && was.size > 0 && was.offset >= 0)
        written.emplace_back(std::max(e.offset, was.offset), std::min(e.End(), was.End()));
    } else {
      const libpak::Entry& was = dir.entries[i];
      FUZZ_CHECK(e.offset == was.offset && e.size == was.size, "an entry not replaced moved or changed size");
      if (was.InFile(old.size()))
        FUZZ_CHECK(std::equal(old.begin() + was.offset, old.begin() + was.End(), now.begin() + e.offset),
                   "an entry not replaced changed its bytes");
    }
  }
  for (uint64_t p = 0; p < old.size() && p < now.size(); ++p) {
    if (old[p] == now[p]) continue;
    const bool inData = std::any_of(written.begin(), written.end(), [&](auto w) { return p >= w.first && p < w.second; });
    FUZZ_CHECK(inData || fields.count(p - p % 4), "a byte changed that the plan does not name");
  }
  return 0;
}
