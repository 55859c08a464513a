#include "libpak/rewrite_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "libpak/check.h"
#include "libpak/pak_format.h"

namespace libpak {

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

// One pass over the good entries settles all but the CRC case. Sizes 10 and 20 with Spare 10 and
// 20 give Size at once; with Spare 10 and 7 the size relation fails, and the audit stays undecided
// with the 10-byte entry first in the queue.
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
  // Decided with relation None is the state for the early returns below; only the path that fills
  // pending_ opens the question again.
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
  // The sort is stable, so entries of equal size are asked about in directory order. Indexes serve
  // as positions in dir.entries here.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [&](uint32_t a, uint32_t b) { return dir.entries[a].size < dir.entries[b].size; });
  // expected_ runs parallel to pending_, and next_ indexes both, so it must be filled after the
  // sort.
  expected_.reserve(pending_.size());
  for (const uint32_t p : pending_) expected_.push_back(dir.entries[p].spare);
  decided_ = false;
}

std::optional<uint32_t> SpareAudit::Wanted() const {
  if (decided_) return std::nullopt;
  // next_ is in range while the audit is undecided: the constructor leaves it open only with at
  // least one entry of data pending, and Give decides as soon as next_ reaches the end.
  return pending_[next_];
}

void SpareAudit::Give(uint32_t position, uint32_t crc) {
  // An answer for an entry other than the wanted one is ignored, so a late or repeated Give cannot
  // advance the audit.
  if (decided_ || position != pending_[next_]) return;
  // One difference is enough, because the relation must hold for all good entries. relation_ is
  // still None at this point and stays so.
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

// A range of the new archive that is not the old archive's: a replacement's
// data or a changed 4-byte field.
struct Write {
  uint64_t at;
  uint64_t size;
  bool field;
  uint32_t replacement;  // !field
  uint32_t value;        // field
};

// Where a replaced entry's data goes: its replacement and the note that
// says where and why.
struct Placed {
  uint32_t replacement;
  RewriteNote note;  // InPlace, AtEnd or Appended
};

// The plan in its phases, each a method, in the order Plan runs them; each
// phase reads what the earlier ones left in the members and refuses into
// plan_.
class Planner {
 public:
  Planner(const Directory& dir, std::span<const Replacement> replacements, SpareRelation relation, CodePage cp)
      : dir_(dir), reps_(replacements), relation_(relation), cp_(cp) {}

  RewritePlan Plan() && {
    if (!Validate()) return std::move(plan_);
    if (!DropIdentical()) return std::move(plan_);
    Uses();
    Place();
    RefuseByPlacement();
    StoreDerivedSizes();
    if (plan_.refused) return std::move(plan_);
    FieldWrites();
    if (!RefuseFieldsInsideData()) return std::move(plan_);
    Pieces();
    return std::move(plan_);
  }

 private:
  std::string Label(const Entry& e) const { return EntryLabel(e, cp_); }
  void Refuse(std::string why) {
    plan_.refused = true;
    plan_.problems.push_back(std::move(why));
  }

  // A pak archive, and every replacement one the plan can take: which
  // replacement each entry has. Kept by replaced entry, not per entry: the
  // plan's memory follows the entries that have data, not the count a
  // directory declares.
  bool Validate() {
    if (!dir_.isPak) {
      Refuse("not a pak archive");
      return false;
    }
    const std::size_t n = dir_.entries.size();
    for (std::size_t i = 0; i < reps_.size(); ++i) {
      const Replacement& r = reps_[i];
      if (r.entry >= n) {
        Refuse("entry " + std::to_string(r.entry) + " does not exist: the archive has " + std::to_string(n) +
               (n == 1 ? " entry" : " entries"));
        continue;
      }
      const Entry& e = dir_.entries[r.entry];
      if (byEntry_.contains(r.entry)) {
        Refuse(Label(e) + ": two replacements for one entry");
        continue;
      }
      byEntry_[r.entry] = static_cast<uint32_t>(i);
      if (const std::string defect = EntryDefect(e, dir_.fileSize); !defect.empty()) {
        Refuse(Label(e) + " cannot be replaced: " + defect);
        continue;
      }
      if (r.size == 0) {
        Refuse(Label(e) + ": the new data is empty, and a stored size of 0 would mean 'up to the next entry'");
      } else if (r.size >= kPositionLimit) {
        Refuse(Label(e) + ": the new data is " + std::to_string(r.size) + " bytes; sizes end at " +
               std::to_string(kPositionLimit - 1));
      }
    }
    return !plan_.refused;
  }

  // Replacements that hold the entry's own bytes change nothing; when all
  // do, the new archive is the old one.
  bool DropIdentical() {
    for (const auto& [e, ri] : byEntry_) {
      const Replacement& r = reps_[ri];
      if (r.identical && r.size == static_cast<uint64_t>(dir_.entries[e].size)) {
        RewriteNote note;
        note.kind = RewriteNote::Kind::Identical;
        note.entry = e;
        plan_.notes.push_back(note);
      } else {
        active_.push_back(ri);
        written_.insert(e);
      }
    }
    if (!active_.empty()) return true;
    plan_.nothingToDo = true;
    plan_.newSize = dir_.fileSize;
    if (dir_.fileSize > 0) plan_.pieces.push_back(Piece::OldRange(0, dir_.fileSize));
    return false;
  }

  // Who uses which bytes of the old archive, and the lowest claim on bytes
  // past its end.
  void Uses() {
    const uint64_t fileSize = dir_.fileSize;
    std::vector<Use> uses;
    // Sized exactly (the directory, one per entry with data, the last
    // derived offset field): growing by doubling would hold half as much
    // again.
    uses.reserve(2 + static_cast<std::size_t>(std::count_if(dir_.entries.begin(), dir_.entries.end(), [&](const Entry& e) {
                   return e.sizeKnown && e.size > 0 && e.offset >= 0 && static_cast<uint64_t>(e.offset) < fileSize;
                 })));
    if (dir_.entryCount >= 0)
      uses.push_back({0, std::min<uint64_t>(libpak::SlotPosition(static_cast<uint64_t>(dir_.entryCount)), fileSize),
                      kDirectoryOwner, false});
    // What claims bytes past the end of the file: growth must stop short of
    // the lowest such claim, or the new bytes would become part of it. Only
    // the lowest is kept (with its label, first in entry order on a tie), so
    // a directory of any size costs nothing here.
    const auto claim = [&](uint64_t from, const std::function<std::string()>& label) {
      if (from < claimFrom_) {
        claimFrom_ = from;
        claimant_ = label();
      }
    };
    if (dir_.entryCount < 0 || libpak::SlotPosition(static_cast<uint64_t>(dir_.entryCount)) > fileSize)
      claim(0, [&] {
        return "the directory: " +
               (dir_.problems.empty() ? std::string("it reaches past the end of the file") : dir_.problems.front());
      });
    for (const Entry& e : dir_.entries) {
      if (e.sizeKnown && e.size > 0 && e.offset >= 0) {
        const uint64_t from = static_cast<uint64_t>(e.offset), to = static_cast<uint64_t>(e.End());
        if (from < fileSize) uses.push_back({from, std::min(to, fileSize), static_cast<int32_t>(e.index), false});
        if (to > fileSize)
          claim(from, [&] { return Label(e) + ": its data " + Range(from, to) + " reaches past the end of the file"; });
      }
      if (!e.sizeKnown)
        claim(libpak::SlotPosition(uint64_t{e.index} + 1) + libpak::kDataOffsetOffset,
              [&] { return Label(e) + ": its " + EntryDefect(e, fileSize); });
      // A derived size's offset field inside the directory is the
      // directory's already (which reaches at least as far, so it is the
      // use found); only the last entry's, past the directory, needs a use.
      if (e.storedSize == 0) {
        const uint64_t field = libpak::SlotPosition(uint64_t{e.index} + 1) + libpak::kDataOffsetOffset;
        if (dir_.entryCount < 0 || field >= libpak::SlotPosition(static_cast<uint64_t>(dir_.entryCount)))
          uses.push_back({field, field + libpak::kFieldSize, static_cast<int32_t>(e.index), true});
      }
    }
    index_.emplace(std::move(uses));
  }

  // In place, at the end where it is, or appended (in entry order).
  void Place() {
    const uint64_t fileSize = dir_.fileSize;
    end_ = fileSize;
    std::vector<std::size_t> appended;
    for (const uint32_t ri : active_) {
      const Replacement& r = reps_[ri];
      const Entry& e = dir_.entries[r.entry];
      const uint64_t a = static_cast<uint64_t>(e.offset), b = static_cast<uint64_t>(e.End());
      const Use* conflict = e.size > 0 ? index_->Conflict(a, b, e.index) : nullptr;
      Placed p{ri, {}};
      RewriteNote& n = p.note;
      n.kind = RewriteNote::Kind::InPlace;
      n.entry = e.index;
      n.at = a;
      n.size = r.size;
      n.oldSize = static_cast<uint64_t>(e.size);
      if (e.size > 0 && conflict == nullptr && r.size <= static_cast<uint64_t>(e.size)) {
        // in place
      } else if (e.size > 0 && conflict == nullptr && b == fileSize) {
        // Its region ends the file. Bytes after it, even ones no entry
        // names, are someone's: they are never written over.
        n.kind = RewriteNote::Kind::AtEnd;
        end_ = std::max(end_, a + r.size);
      } else {
        n.kind = RewriteNote::Kind::Appended;
        n.at = 0;
        if (conflict == nullptr) {
          if (e.size == 0) {
            n.why = RewriteNote::Why::NoData;
          } else if (index_->Conflict(b, UINT64_MAX, e.index) == nullptr) {
            n.why = RewriteNote::Why::DoesNotFitBefore;
            n.kept = fileSize - b;
          } else {
            n.why = RewriteNote::Why::DoesNotFit;
          }
        } else if (conflict->owner == kDirectoryOwner) {
          n.why = RewriteNote::Why::OverDirectory;
        } else {
          n.why = conflict->derivedField ? RewriteNote::Why::HoldsDerivedField : RewriteNote::Why::SharedWith;
          n.other = static_cast<uint32_t>(conflict->owner);
        }
        appended.push_back(placed_.size());
      }
      placed_.push_back(p);
    }
    for (const std::size_t k : appended) {
      placed_[k].note.at = end_;
      end_ += reps_[placed_[k].replacement].size;
    }
  }

  // Nothing at or past byte 2^31, and no growth into what claims bytes past
  // the old end.
  void RefuseByPlacement() {
    for (const Placed& p : placed_) {
      const Replacement& r = reps_[p.replacement];
      const uint64_t at = p.note.at;
      if (at + r.size > kPositionLimit)
        Refuse(Label(dir_.entries[r.entry]) + ": the new data (" + std::to_string(r.size) + " bytes) would lie in " +
               Range(at, at + r.size) + ", past byte " + std::to_string(kPositionLimit) +
               ", where 32-bit positions end");
    }
    if (end_ > dir_.fileSize && claimFrom_ < end_)
      Refuse("the archive would grow by " + Range(dir_.fileSize, end_) + ", and " + claimant_ +
             ": the new bytes would become part of it");
  }

  // An entry whose size derives from the offset of a moving entry keeps its
  // size, now stored.
  void StoreDerivedSizes() {
    std::set<uint32_t> moved;
    for (const Placed& p : placed_)
      if (p.note.at != static_cast<uint64_t>(dir_.entries[reps_[p.replacement].entry].offset))
        moved.insert(reps_[p.replacement].entry);
    for (const Placed& p : placed_) {
      const uint32_t k = reps_[p.replacement].entry;
      if (!moved.contains(k) || k == 0) continue;
      const Entry& prev = dir_.entries[k - 1];
      if (prev.storedSize != 0 || written_.contains(k - 1)) continue;  // stored already, or replaced (and so stored) itself
      if (prev.size == 0) {
        Refuse(Label(prev) + ": its size 0 is derived from the offset of entry " + std::to_string(k) +
               ", which moves, and a stored size of 0 would be derived again");
        continue;
      }
      writes_.push_back(Field(libpak::SlotPosition(prev.index) + libpak::kStoredSizeOffset, static_cast<uint32_t>(prev.size)));
      RewriteNote note;
      note.kind = RewriteNote::Kind::SizeStored;
      note.entry = prev.index;
      note.value = static_cast<uint32_t>(prev.size);
      note.other = k;
      storedNotes_.push_back(note);
    }
  }

  // The new data and the fields of every replaced entry: StoredSize, the
  // DataOffset when it moves, Spare when a relation is kept. The notes in
  // entry order.
  void FieldWrites() {
    for (const Placed& p : placed_) {
      const Replacement& r = reps_[p.replacement];
      const Entry& e = dir_.entries[r.entry];
      const uint64_t slot = libpak::SlotPosition(e.index);
      const uint64_t at = p.note.at;
      writes_.push_back({at, r.size, false, p.replacement, 0});
      plan_.notes.push_back(p.note);
      if (e.storedSize != static_cast<int32_t>(r.size))
        writes_.push_back(Field(slot + libpak::kStoredSizeOffset, static_cast<uint32_t>(r.size)));
      if (at != static_cast<uint64_t>(e.offset))
        writes_.push_back(Field(slot + libpak::kDataOffsetOffset, static_cast<uint32_t>(at)));
      if (relation_ != SpareRelation::None) {
        const uint32_t spare = relation_ == SpareRelation::Size ? static_cast<uint32_t>(r.size) : r.crc;
        if (spare != e.spare) writes_.push_back(Field(slot + libpak::kSpareOffset, spare));
        RewriteNote kept;
        kept.kind = RewriteNote::Kind::SpareKept;
        kept.entry = e.index;
        kept.value = spare;
        kept.relation = relation_;
        plan_.notes.push_back(kept);
      }
    }
    plan_.notes.insert(plan_.notes.end(), storedNotes_.begin(), storedNotes_.end());
    std::stable_sort(plan_.notes.begin(), plan_.notes.end(),
                     [](const RewriteNote& x, const RewriteNote& y) { return x.entry < y.entry; });
  }

  // A changed field inside another entry's data (data over the directory)
  // would change that entry too.
  bool RefuseFieldsInsideData() {
    for (const Write& w : writes_) {
      if (!w.field) continue;
      const Use* u = index_->Conflict(w.at, w.at + w.size, -2, true);
      if (u == nullptr) continue;
      const uint64_t slot = (w.at - libpak::kDirectoryOffset) / libpak::kEntrySize;
      const uint64_t within = (w.at - libpak::kDirectoryOffset) % libpak::kEntrySize;
      const std::string field = within == libpak::kStoredSizeOffset ? "StoredSize"
                                : within == libpak::kSpareOffset    ? "bytes 28-31"
                                                                 : "DataOffset";
      Refuse(Label(dir_.entries[static_cast<std::size_t>(u->owner)]) + ": its data " + Range(u->from, u->to) +
             " covers byte " + std::to_string(w.at) + ", the " + field + " of entry " + std::to_string(slot) +
             ", which must change: that would change its data too");
      return false;
    }
    return true;
  }

  // The old archive with the writes laid over it.
  void Pieces() {
    std::sort(writes_.begin(), writes_.end(), [](const Write& x, const Write& y) { return x.at < y.at; });
    uint64_t cursor = 0;
    for (const Write& w : writes_) {
      if (w.at > cursor) plan_.pieces.push_back(Piece::OldRange(cursor, w.at - cursor));
      if (w.field) {
        std::vector<unsigned char> bytes(libpak::kFieldSize);
        libpak::WriteU32LE(bytes.data(), w.value);
        plan_.pieces.push_back(Piece::NewBytes(std::move(bytes)));
      } else {
        plan_.pieces.push_back(Piece::WholeReplacement(w.replacement, w.size));
      }
      cursor = w.at + w.size;
    }
    if (cursor < dir_.fileSize) plan_.pieces.push_back(Piece::OldRange(cursor, dir_.fileSize - cursor));
    plan_.newSize = std::max(cursor, dir_.fileSize);
  }

  static Write Field(uint64_t at, uint32_t value) { return {at, libpak::kFieldSize, true, 0, value}; }

  const Directory& dir_;
  const std::span<const Replacement> reps_;
  const SpareRelation relation_;
  const CodePage cp_;
  RewritePlan plan_;
  std::map<uint32_t, uint32_t> byEntry_;  // entry → its replacement
  std::vector<uint32_t> active_;          // replacements to write, in entry order
  std::set<uint32_t> written_;            // entries that get new data
  std::optional<UseIndex> index_;
  uint64_t claimFrom_ = UINT64_MAX;       // the lowest claim on bytes past the end
  std::string claimant_;                  // and who claims them
  std::vector<Placed> placed_;            // in entry order
  uint64_t end_ = 0;                      // of the new archive
  std::vector<Write> writes_;
  std::vector<RewriteNote> storedNotes_;
};

}  // namespace

RewritePlan MakeRewritePlan(const Directory& dir, std::span<const Replacement> replacements, SpareRelation relation,
                            CodePage cp) {
  return Planner(dir, replacements, relation, cp).Plan();
}

std::string NoteText(const RewriteNote& n, const Directory& dir, CodePage cp) {
  const std::string label = n.entry < dir.entries.size() ? EntryLabel(dir.entries[n.entry], cp)
                                                         : "entry " + std::to_string(n.entry);
  const std::string bytes = std::to_string(n.size) + " bytes at byte " + std::to_string(n.at);
  switch (n.kind) {
    case RewriteNote::Kind::Identical:
      return label + ": the new bytes equal the old ones; nothing to do";
    case RewriteNote::Kind::InPlace:
      return label + ": replaced in place: " + bytes +
             (n.size < n.oldSize ? " (the rest of its old " + std::to_string(n.oldSize) + " bytes is kept)" : "");
    case RewriteNote::Kind::AtEnd:
      return label + ": its data was last in the file: rewritten there, " + bytes;
    case RewriteNote::Kind::Appended: {
      std::string why;
      switch (n.why) {
        case RewriteNote::Why::NoData: why = "it had no data"; break;
        case RewriteNote::Why::DoesNotFit:
        case RewriteNote::Why::DoesNotFitBefore:
          why = "it does not fit into its old " + std::to_string(n.oldSize) + " bytes";
          if (n.why == RewriteNote::Why::DoesNotFitBefore)
            why += ", and the " + std::to_string(n.kept) + " bytes after them up to the end of the file are kept";
          break;
        case RewriteNote::Why::OverDirectory: why = "its old bytes overlap the directory"; break;
        case RewriteNote::Why::HoldsDerivedField:
          why = "its old bytes hold the offset that entry " + std::to_string(n.other) + "'s size is derived from";
          break;
        case RewriteNote::Why::SharedWith: why = "its old bytes are shared with entry " + std::to_string(n.other); break;
        case RewriteNote::Why::None: break;
      }
      return label + ": appended: " + bytes + ", as " + why;
    }
    case RewriteNote::Kind::SizeStored:
      return label + ": its size " + std::to_string(n.value) + " was derived from the offset of entry " +
             std::to_string(n.other) + ", which moves; it is now stored";
    case RewriteNote::Kind::SpareKept:
      return label + ": bytes 28-31 hold " + std::to_string(n.value) + ", as every entry's hold " +
             (n.relation == SpareRelation::Size ? "its size" : "the CRC-32 of its data");
  }
  return label;
}

std::vector<unsigned char> ApplyRewritePlan(const RewritePlan& plan, std::span<const unsigned char> old,
                                            std::span<const std::span<const unsigned char>> replacements) {
  std::vector<unsigned char> out;
  if (plan.refused) return out;
  out.reserve(static_cast<std::size_t>(plan.newSize));
  for (const Piece& p : plan.pieces) {
    std::span<const unsigned char> bytes;
    switch (p.kind) {
      case Piece::Kind::Old: bytes = old.subspan(static_cast<std::size_t>(p.from), static_cast<std::size_t>(p.size)); break;
      case Piece::Kind::Replacement: bytes = replacements[p.replacement]; break;
      case Piece::Kind::Bytes: bytes = p.bytes; break;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace libpak
