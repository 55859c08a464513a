#include "libpak/rewrite_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "libpak/check.h"
#include "libpak/pak_format.h"

namespace pakx {

namespace {

bool Good(const Entry& e, uint64_t fileSize) { return EntryDefect(e, fileSize).empty(); }

std::string Range(uint64_t from, uint64_t to) {
  return "[" + std::to_string(from) + ", " + std::to_string(to) + ")";
}

}  // namespace

std::string_view RelationName(SpareRelation r) {
  switch (r) {
    case SpareRelation::Size: return "size";
    case SpareRelation::Crc32: return "crc32";
    case SpareRelation::None: break;
  }
  return "none";
}

SpareAudit::SpareAudit(const Directory& dir) {
  bool sizes = true, anyData = false, emptyOk = true, allZero = true;
  for (const Entry& e : dir.entries) {
    if (!Good(e, dir.fileSize)) continue;
    if (e.spare != static_cast<uint32_t>(e.size)) sizes = false;
    if (e.size == 0) {
      if (e.spare != 0) emptyOk = false;  // the CRC-32 of nothing is 0 too
      continue;
    }
    anyData = true;
    if (e.spare != 0) allZero = false;
  }
  decided_ = true;
  if (!anyData || !emptyOk) return;
  if (sizes) {
    relation_ = SpareRelation::Size;
    return;
  }
  // Data whose CRC is 0 in every entry: no.
  if (allZero) return;
  for (const Entry& e : dir.entries)
    if (Good(e, dir.fileSize) && e.size > 0) pending_.push_back(e.index);
  std::stable_sort(pending_.begin(), pending_.end(),
                   [&](uint32_t a, uint32_t b) { return dir.entries[a].size < dir.entries[b].size; });
  expected_.reserve(pending_.size());
  for (const uint32_t p : pending_) expected_.push_back(dir.entries[p].spare);
  decided_ = false;
}

std::optional<uint32_t> SpareAudit::Wanted() const {
  if (decided_) return std::nullopt;
  return pending_[next_];
}

void SpareAudit::Give(uint32_t position, uint32_t crc) {
  if (decided_ || position != pending_[next_]) return;
  if (crc != expected_[next_]) {
    decided_ = true;
    pending_.clear();
    expected_.clear();
    return;
  }
  if (++next_ == pending_.size()) {
    decided_ = true;
    relation_ = SpareRelation::Crc32;
  }
}

namespace {

constexpr int32_t kDirectoryOwner = -1;

// Bytes of the old archive that something other than an entry's own data
// needs: another entry's data, a derived size's offset field, the header
// and directory. 24 bytes: there is one for every entry with data.
struct Use {
  uint64_t from, to;
  int32_t owner;  // entry, or kDirectoryOwner
  bool derivedField;
  bool Data() const { return owner != kDirectoryOwner && !derivedField; }
};

// Uses sorted by start, with the furthest-reaching use of the prefix and
// the furthest of another owner, so "does anyone but entry k use bytes of
// [a, b)?" is one binary search; the same again over entries' data alone.
class UseIndex {
 public:
  explicit UseIndex(std::vector<Use> uses) : uses_(std::move(uses)) {
    std::sort(uses_.begin(), uses_.end(),
              [](const Use& x, const Use& y) { return x.from != y.from ? x.from < y.from : x.owner < y.owner; });
    best_.resize(uses_.size());
    bestData_.resize(uses_.size());
    Best all, data;
    for (uint32_t i = 0; i < uses_.size(); ++i) {
      all.Take(uses_, i);
      if (uses_[i].Data()) data.Take(uses_, i);
      best_[i] = all;
      bestData_[i] = data;
    }
  }
  // A use of [a, b) by another than `self`, or null; with dataOnly, only
  // entries' data count.
  const Use* Conflict(uint64_t a, uint64_t b, int64_t self, bool dataOnly = false) const {
    const auto end = std::lower_bound(uses_.begin(), uses_.end(), b, [](const Use& u, uint64_t v) { return u.from < v; });
    if (end == uses_.begin()) return nullptr;
    const Best& best = (dataOnly ? bestData_ : best_)[static_cast<std::size_t>(end - uses_.begin()) - 1];
    if (best.b1 == kNone) return nullptr;
    const uint32_t pick = uses_[best.b1].owner != self ? best.b1 : best.b2;
    if (pick == kNone || uses_[pick].to <= a) return nullptr;
    return &uses_[pick];
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The furthest-reaching use so far, and the furthest of another owner.
  struct Best {
    uint32_t b1 = kNone, b2 = kNone;
    void Take(const std::vector<Use>& uses, uint32_t i) {
      const Use& u = uses[i];
      if (b1 == kNone) {
        b1 = i;
      } else if (u.owner == uses[b1].owner) {
        if (u.to > uses[b1].to) b1 = i;
      } else if (u.to > uses[b1].to) {
        b2 = b1;
        b1 = i;
      } else if (b2 == kNone || u.to > uses[b2].to) {
        b2 = i;
      }
    }
  };
  std::vector<Use> uses_;
  std::vector<Best> best_, bestData_;
};

struct Write {
  uint64_t at;
  uint64_t size;
  bool literal;
  uint32_t replacement;
  std::array<unsigned char, 4> bytes;
};

std::array<unsigned char, 4> LE(uint32_t v) {
  std::array<unsigned char, 4> b{};
  pak::WriteU32LE(b.data(), v);
  return b;
}

}  // namespace

RewritePlan MakeRewritePlan(const Directory& dir, std::span<const Replacement> replacements, SpareRelation relation,
                            CodePage cp) {
  RewritePlan plan;
  const uint64_t fileSize = dir.fileSize;
  const auto refuse = [&](std::string why) {
    plan.refused = true;
    plan.problems.push_back(std::move(why));
  };
  if (!dir.isPak) {
    refuse("not a pak archive");
    return plan;
  }
  const std::size_t n = dir.entries.size();

  // Which replacement each entry has; the refusals of single replacements.
  // Kept by replaced entry, not per entry: the plan's memory follows the
  // entries that have data, not the count a directory declares.
  std::map<uint32_t, int32_t> byEntry;
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const Replacement& r = replacements[i];
    if (r.entry >= n) {
      refuse("entry " + std::to_string(r.entry) + " does not exist: the archive has " + std::to_string(n) +
             (n == 1 ? " entry" : " entries"));
      continue;
    }
    const Entry& e = dir.entries[r.entry];
    const std::string label = EntryLabel(e, cp);
    if (byEntry.contains(r.entry)) {
      refuse(label + ": two replacements for one entry");
      continue;
    }
    byEntry[r.entry] = static_cast<int32_t>(i);
    if (const std::string defect = EntryDefect(e, fileSize); !defect.empty()) {
      refuse(label + " cannot be replaced: " + defect);
      continue;
    }
    if (r.size == 0) {
      refuse(label + ": the new data is empty, and a stored size of 0 would mean 'up to the next entry'");
    } else if (r.size >= kPositionLimit) {
      refuse(label + ": the new data is " + std::to_string(r.size) + " bytes; sizes end at " +
             std::to_string(kPositionLimit - 1));
    }
  }
  if (plan.refused) return plan;

  // Where each replaced entry's data goes.
  struct Placed {
    uint32_t replacement;
    RewriteNote::Kind how;
    uint64_t at;
    std::string reason;  // Appended: why not in place
  };
  std::vector<Placed> placed;
  std::vector<uint32_t> active;  // replacements to write, in entry order
  std::set<uint32_t> written;  // entries that get new data
  for (const auto& [e, ri] : byEntry) {
    const Replacement& r = replacements[static_cast<std::size_t>(ri)];
    if (r.identical && r.size == static_cast<uint64_t>(dir.entries[e].size)) {
      plan.notes.push_back({RewriteNote::Kind::Identical, e, 0, 0,
                            EntryLabel(dir.entries[e], cp) + ": the new bytes equal the old ones; nothing to do"});
    } else {
      active.push_back(static_cast<uint32_t>(ri));
      written.insert(e);
    }
  }
  if (active.empty()) {
    plan.nothingToDo = true;
    plan.newSize = fileSize;
    if (fileSize > 0) plan.segments.push_back({Segment::Kind::Copy, 0, fileSize, 0, 0, {}});
    return plan;
  }

  std::vector<Use> uses;
  // Sized exactly (the directory, one per entry with data, the last derived
  // offset field): growing by doubling would hold half as much again.
  uses.reserve(2 + static_cast<std::size_t>(std::count_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) {
                 return e.sizeKnown && e.size > 0 && e.offset >= 0 && static_cast<uint64_t>(e.offset) < fileSize;
               })));
  if (dir.entryCount >= 0)
    uses.push_back({0, std::min<uint64_t>(pak::SlotPosition(static_cast<uint64_t>(dir.entryCount)), fileSize),
                    kDirectoryOwner, false});
  // What claims bytes past the end of the file: growth must stop short of
  // the lowest such claim, or the new bytes would become part of it. Only
  // the lowest is kept (with its label, first in entry order on a tie), so a
  // directory of any size costs nothing here.
  uint64_t claimFrom = UINT64_MAX;
  std::string claimant;
  const auto claim = [&](uint64_t from, const std::function<std::string()>& label) {
    if (from < claimFrom) {
      claimFrom = from;
      claimant = label();
    }
  };
  if (dir.entryCount < 0 || pak::SlotPosition(static_cast<uint64_t>(dir.entryCount)) > fileSize)
    claim(0, [&] { return "the directory: " + (dir.problems.empty() ? std::string("it reaches past the end of the file")
                                                                     : dir.problems.front()); });
  for (const Entry& e : dir.entries) {
    if (e.sizeKnown && e.size > 0 && e.offset >= 0) {
      const uint64_t from = static_cast<uint64_t>(e.offset), to = static_cast<uint64_t>(e.End());
      if (from < fileSize) {
        uses.push_back({from, std::min(to, fileSize), static_cast<int32_t>(e.index), false});
      }
      if (to > fileSize)
        claim(from, [&] { return EntryLabel(e, cp) + ": its data " + Range(from, to) + " reaches past the end of the file"; });
    }
    if (!e.sizeKnown)
      claim(pak::SlotPosition(uint64_t{e.index} + 1) + pak::kDataOffsetOffset,
            [&] { return EntryLabel(e, cp) + ": its " + EntryDefect(e, fileSize); });
    // A derived size's offset field inside the directory is the
    // directory's already (which reaches at least as far, so it is the use
    // found); only the last entry's, past the directory, needs a use.
    if (e.storedSize == 0) {
      const uint64_t field = pak::SlotPosition(uint64_t{e.index} + 1) + pak::kDataOffsetOffset;
      if (dir.entryCount < 0 || field >= pak::SlotPosition(static_cast<uint64_t>(dir.entryCount)))
        uses.push_back({field, field + pak::kFieldSize, static_cast<int32_t>(e.index), true});
    }
  }
  const UseIndex index(std::move(uses));

  uint64_t end = fileSize;  // of the new archive, so far
  std::vector<uint32_t> appended;
  for (const uint32_t ri : active) {
    const Replacement& r = replacements[ri];
    const Entry& e = dir.entries[r.entry];
    const uint64_t a = static_cast<uint64_t>(e.offset), b = static_cast<uint64_t>(e.End());
    const Use* conflict = e.size > 0 ? index.Conflict(a, b, e.index) : nullptr;
    if (e.size > 0 && conflict == nullptr && r.size <= static_cast<uint64_t>(e.size)) {
      placed.push_back({ri, RewriteNote::Kind::InPlace, a, ""});
    } else if (e.size > 0 && conflict == nullptr && b == fileSize) {
      // Its region ends the file. Bytes after it, even ones no entry
      // names, are someone's: they are never written over.
      placed.push_back({ri, RewriteNote::Kind::AtEnd, a, ""});
      end = std::max(end, a + r.size);
    } else {
      std::string reason;
      if (conflict == nullptr)
        reason = e.size == 0 ? "it had no data"
                 : "it does not fit into its old " + std::to_string(e.size) + " bytes" +
                       (index.Conflict(b, UINT64_MAX, e.index) == nullptr
                            ? ", and the " + std::to_string(fileSize - b) +
                                  " bytes after them up to the end of the file are kept"
                            : "");
      else if (conflict->owner == kDirectoryOwner)
        reason = "its old bytes overlap the directory";
      else if (conflict->derivedField)
        reason = "its old bytes hold the offset that entry " + std::to_string(conflict->owner) + "'s size is derived from";
      else
        reason = "its old bytes are shared with entry " + std::to_string(conflict->owner);
      placed.push_back({ri, RewriteNote::Kind::Appended, 0, std::move(reason)});
      appended.push_back(static_cast<uint32_t>(placed.size() - 1));
    }
  }
  for (const uint32_t p : appended) {
    placed[p].at = end;
    end += replacements[placed[p].replacement].size;
  }

  // Refusals that depend on the placement.
  for (const Placed& p : placed) {
    const Replacement& r = replacements[p.replacement];
    if (p.at + r.size > kPositionLimit)
      refuse(EntryLabel(dir.entries[r.entry], cp) + ": the new data (" + std::to_string(r.size) +
             " bytes) would lie in " + Range(p.at, p.at + r.size) + ", past byte " + std::to_string(kPositionLimit) +
             ", where 32-bit positions end");
  }
  if (end > fileSize && claimFrom < end)
    refuse("the archive would grow by " + Range(fileSize, end) + ", and " + claimant +
           ": the new bytes would become part of it");

  // The new DataOffset of every moved entry.
  std::vector<Write> writes;
  std::vector<std::vector<RewriteNote>> fieldNotes(placed.size());
  std::map<uint32_t, uint64_t> movedTo;
  for (const Placed& p : placed)
    if (p.at != static_cast<uint64_t>(dir.entries[replacements[p.replacement].entry].offset))
      movedTo[replacements[p.replacement].entry] = p.at;
  // Entries whose size derives from a moving offset keep their size.
  std::vector<RewriteNote> storedNotes;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const uint32_t k = replacements[placed[i].replacement].entry;
    if (!movedTo.contains(k) || k == 0) continue;
    const Entry& prev = dir.entries[k - 1];
    if (prev.storedSize != 0 || written.contains(k - 1)) continue;  // stored already, or replaced (and so stored) itself
    if (prev.size == 0) {
      refuse(EntryLabel(prev, cp) + ": its size 0 is derived from the offset of entry " + std::to_string(k) +
             ", which moves, and a stored size of 0 would be derived again");
      continue;
    }
    writes.push_back({pak::SlotPosition(prev.index) + pak::kStoredSizeOffset, 4, true, 0,
                      LE(static_cast<uint32_t>(prev.size))});
    storedNotes.push_back({RewriteNote::Kind::SizeStored, prev.index, 0, static_cast<uint32_t>(prev.size),
                           EntryLabel(prev, cp) + ": its size " + std::to_string(prev.size) +
                               " was derived from the offset of entry " + std::to_string(k) +
                               ", which moves; it is now stored"});
  }
  if (plan.refused) return plan;

  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    const Replacement& r = replacements[p.replacement];
    const Entry& e = dir.entries[r.entry];
    const std::string label = EntryLabel(e, cp);
    const uint64_t slot = pak::SlotPosition(e.index);
    writes.push_back({p.at, r.size, false, p.replacement, {}});
    std::string where;
    switch (p.how) {
      case RewriteNote::Kind::InPlace:
        where = "replaced in place: " + std::to_string(r.size) + " bytes at byte " + std::to_string(p.at) +
                (r.size < static_cast<uint64_t>(e.size)
                     ? " (the rest of its old " + std::to_string(e.size) + " bytes is kept)"
                     : "");
        break;
      case RewriteNote::Kind::AtEnd:
        where = "its data was last in the file: rewritten there, " + std::to_string(r.size) + " bytes at byte " +
                std::to_string(p.at);
        break;
      default:
        where = "appended: " + std::to_string(r.size) + " bytes at byte " + std::to_string(p.at) + ", as " + p.reason;
        break;
    }
    plan.notes.push_back({p.how, e.index, p.at, 0, label + ": " + where});
    if (e.storedSize != static_cast<int32_t>(r.size))
      writes.push_back({slot + pak::kStoredSizeOffset, 4, true, 0, LE(static_cast<uint32_t>(r.size))});
    if (p.at != static_cast<uint64_t>(e.offset))
      writes.push_back({slot + pak::kDataOffsetOffset, 4, true, 0, LE(static_cast<uint32_t>(p.at))});
    if (relation != SpareRelation::None) {
      const uint32_t spare = relation == SpareRelation::Size ? static_cast<uint32_t>(r.size) : r.crc;
      if (spare != e.spare) writes.push_back({slot + pak::kSpareOffset, 4, true, 0, LE(spare)});
      plan.notes.push_back({RewriteNote::Kind::SpareKept, e.index, 0, spare,
                            label + ": bytes 28-31 hold " + std::to_string(spare) + ", as every entry's hold " +
                                (relation == SpareRelation::Size ? "its size" : "the CRC-32 of its data")});
    }
  }
  plan.notes.insert(plan.notes.end(), storedNotes.begin(), storedNotes.end());
  std::stable_sort(plan.notes.begin(), plan.notes.end(),
                   [](const RewriteNote& x, const RewriteNote& y) { return x.entry < y.entry; });

  // A changed field inside another entry's data (data over the directory)
  // would change that entry too.
  for (const Write& w : writes) {
    if (!w.literal) continue;
    const uint64_t slot = (w.at - pak::kDirectoryOffset) / pak::kEntrySize;
    if (const Use* u = index.Conflict(w.at, w.at + w.size, -2, true)) {
      const std::string field = (w.at - pak::kDirectoryOffset) % pak::kEntrySize == pak::kStoredSizeOffset ? "StoredSize"
                                : (w.at - pak::kDirectoryOffset) % pak::kEntrySize == pak::kSpareOffset  ? "bytes 28-31"
                                                                                                          : "DataOffset";
      refuse(EntryLabel(dir.entries[static_cast<std::size_t>(u->owner)], cp) + ": its data " + Range(u->from, u->to) +
             " covers byte " + std::to_string(w.at) + ", the " + field + " of entry " + std::to_string(slot) +
             ", which must change: that would change its data too");
      return plan;
    }
  }

  // The segments: the old archive with the writes laid over it.
  std::sort(writes.begin(), writes.end(), [](const Write& x, const Write& y) { return x.at < y.at; });
  uint64_t cursor = 0;
  for (const Write& w : writes) {
    if (w.at > cursor) plan.segments.push_back({Segment::Kind::Copy, cursor, w.at - cursor, cursor, 0, {}});
    Segment s;
    s.kind = w.literal ? Segment::Kind::Literal : Segment::Kind::Replacement;
    s.at = w.at;
    s.size = w.size;
    s.replacement = w.replacement;
    s.bytes = w.bytes;
    plan.segments.push_back(s);
    cursor = w.at + w.size;
  }
  if (cursor < fileSize) plan.segments.push_back({Segment::Kind::Copy, cursor, fileSize - cursor, cursor, 0, {}});
  plan.newSize = std::max(cursor, fileSize);
  return plan;
}

std::vector<unsigned char> ApplyRewritePlan(const RewritePlan& plan, std::span<const unsigned char> old,
                                            std::span<const std::span<const unsigned char>> replacements) {
  std::vector<unsigned char> out;
  if (plan.refused) return out;
  out.reserve(static_cast<std::size_t>(plan.newSize));
  for (const Segment& s : plan.segments) {
    switch (s.kind) {
      case Segment::Kind::Copy: {
        const auto piece = old.subspan(static_cast<std::size_t>(s.from), static_cast<std::size_t>(s.size));
        out.insert(out.end(), piece.begin(), piece.end());
        break;
      }
      case Segment::Kind::Replacement: {
        const auto piece = replacements[s.replacement];
        out.insert(out.end(), piece.begin(), piece.end());
        break;
      }
      case Segment::Kind::Literal:
        out.insert(out.end(), s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.size));
        break;
    }
  }
  return out;
}

}  // namespace pakx
