#include "libpak/check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace libpak {

namespace {

std::string Range(int64_t from, int64_t to) {
  return "[" + std::to_string(from) + ", " + std::to_string(to) + ")";
}

}  // namespace

std::string EntryLabel(const Entry& e, CodePage cp) {
  return "entry " + std::to_string(e.index) + " '" + Printable(DecodeName(e.RawName(), cp)) + "'";
}

std::string EntryDefect(const Entry& e, uint64_t fileSize) {
  if (!e.sizeKnown) {
    const uint64_t at = libpak::SlotPosition(uint64_t{e.index} + 1) + libpak::kDataOffsetOffset;
    return "size derives from the offset at byte " + std::to_string(at) + ", past " +
           (at + libpak::kFieldSize <= fileSize ? "byte " + std::to_string(kPositionLimit) + ", where 32-bit positions end"
                               : std::string("the end of the file"));
  }
  if (e.size < 0)
    return (e.storedSize == 0 ? "derived size " : "size ") + std::to_string(e.size) + " is negative";
  if (e.offset < 0 || static_cast<uint64_t>(e.End()) > fileSize)
    return "data " + Range(e.offset, e.End()) + " lies outside the file (" + std::to_string(fileSize) + " bytes)";
  return "";
}

namespace {

constexpr uint32_t kNone = 0, kDirectory = 1, kFileEnd = 0xFFFFFFFFu;
// Entries asked of the source per read; names for duplicates are read in
// small windows, as they are wanted out of order.
constexpr uint32_t kNameWindow = 64;

// One per entry that has data in the file or a name, 16 bytes: the index,
// and three fields whose meaning each phase of the check changes as it goes,
// named here by phase. An entry with neither (a slot of zeros, as the holes
// of a sparse file read) can have no overlap and no namesake; all the check
// keeps of it is where it starts, among the distinct starts. Reading the
// entries fills offset, end and nameHash; FindSameNames turns nameHash
// into sameNameAs; FindOverlaps turns end into overlapWith; FindNextStarts
// turns offset into nextStart. Each phase reads only what the phases
// before it wrote.
struct Record {
  uint32_t index;
  union {
    uint32_t offset;     // the data's offset
    uint32_t nextStart;  // where the next data in the file begins (kFileEnd: the end of the file)
  };
  union {
    uint32_t end;          // the end of the data; 0: no data in the file
    uint32_t overlapWith;  // kNone, kDirectory, or the entry whose data this one overlaps + 2
  };
  union {
    uint32_t nameHash;    // a salted hash of the raw name
    uint32_t sameNameAs;  // the first entry with the same name + 1, or 0
  };
};
static_assert(sizeof(Record) == 16);

// Salted so that names made to collide cannot make the check slow.
uint32_t NameHash(std::string_view name, uint64_t salt) {
  uint64_t h = salt ^ 0xCBF29CE484222325ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

// Reads single entries through small cached windows.
class EntryCache {
 public:
  explicit EntryCache(EntrySource& source) : source_(source) {}
  int Get(uint32_t index, const Entry** e) {
    if (index < first_ || index >= first_ + window_.size()) {
      first_ = index - index % kNameWindow;
      if (const int err = source_.Read(first_, kNameWindow, &window_)) return err;
      if (index >= first_ + window_.size()) return EIO;  // the directory changed under us
    }
    *e = &window_[index - first_];
    return 0;
  }

 private:
  EntrySource& source_;
  uint32_t first_ = 0;
  std::vector<Entry> window_;
};

constexpr int kStopped = -1;

// The check of one directory, phase by phase (Run). Every phase returns 0,
// an errno, or kStopped when `stop` said so.
class Checker {
 public:
  Checker(const Directory& dir, EntrySource& source, CodePage cp, const std::function<void(const Finding&)>& report,
          const std::function<bool()>& stop)
      : dir_(dir), n_(dir.usable), source_(source), cache_(source), cp_(cp), report_(report), stop_(stop) {}

  int Run() {
    for (const std::string& p : dir_.problems) report_({FindingKind::Directory, -1, -1, p});
    if (const int err = ReadRecords()) return err;
    if (const int err = FindSameNames()) return err;
    // Data in file order; the entries without a start in the file first.
    const auto withStart = std::partition(records_.begin(), records_.end(),
                                          [](const Record& r) { return static_cast<int32_t>(r.offset) < 0; });
    if (const int err = SortBy<&Record::offset>(withStart, records_.end())) return err;
    if (const int err = FindOverlaps(withStart)) return err;
    if (const int err = FindNextStarts(withStart)) return err;
    if (const int err = SortBy<&Record::index>(records_.begin(), records_.end())) return err;
    bareStarts_.shrink_to_fit();
    return ReportFindings();
  }

 private:
  using Records = std::vector<Record>::iterator;

  // Asked once a window; when it says stop, the check ends.
  bool StopNow() const { return stop_ && stop_(); }
  // Asked every 65,536 steps of a phase.
  bool Poll() { return stop_ && ++ticks_ % 65536 == 0 && stop_(); }

  // Window `first` of the directory into window_; 0 or an errno.
  int ReadWindow(uint32_t first) {
    if (const int err = source_.Read(first, kWindowEntries, &window_)) return err;
    if (window_.size() < std::min(kWindowEntries, n_ - first)) return EIO;  // the file shrank meanwhile
    return 0;
  }

  static uint32_t DataEnd(const Entry& e, uint64_t fileSize) {
    return e.InFile(fileSize) && e.size > 0 ? static_cast<uint32_t>(e.End()) : 0;
  }
  bool Bare(const Entry& e) const { return DataEnd(e, dir_.fileSize) == 0 && e.rawLength == 0; }

  // Records hold offset, end and nameHash, in entry order; bare entries'
  // starts go to bareStarts_, sorted and distinct. The records are counted
  // first, so that their vector is allocated once, at its size.
  int ReadRecords() {
    std::size_t count = 0;
    for (uint32_t first = 0; first < n_; first += kWindowEntries) {
      if (StopNow()) return kStopped;
      if (const int err = ReadWindow(first)) return err;
      count += static_cast<std::size_t>(std::count_if(window_.begin(), window_.end(), [&](const Entry& e) { return !Bare(e); }));
    }
    records_.reserve(count);  // filled window by window, so a stop is seen while it fills
    const uint64_t salt = reinterpret_cast<uintptr_t>(&records_) * 0x9E3779B97F4A7C15ull ^ n_;
    std::size_t distinct = 0;  // bareStarts_[0, distinct) is sorted and distinct
    for (uint32_t first = 0; first < n_; first += kWindowEntries) {
      if (StopNow()) return kStopped;
      if (const int err = ReadWindow(first)) return err;
      for (const Entry& e : window_) {
        if (Bare(e)) {
          if (e.offset >= 0) bareStarts_.push_back(static_cast<uint32_t>(e.offset));
          continue;
        }
        if (records_.size() == count) return EIO;  // the directory changed under us
        Record& r = records_.emplace_back();
        r.index = e.index;
        r.offset = static_cast<uint32_t>(e.offset);
        r.end = DataEnd(e, dir_.fileSize);
        r.nameHash = NameHash(e.RawName(), salt);
      }
      if (bareStarts_.size() >= 2 * distinct + kWindowEntries || first + kWindowEntries >= n_) {
        std::sort(bareStarts_.begin(), bareStarts_.end());
        bareStarts_.erase(std::unique(bareStarts_.begin(), bareStarts_.end()), bareStarts_.end());
        distinct = bareStarts_.size();
      }
    }
    return 0;
  }

  // The first start after `start` among the bare entries, or kFileEnd.
  uint32_t NextBareStart(uint32_t start) const {
    const auto it = std::upper_bound(bareStarts_.begin(), bareStarts_.end(), start);
    return it == bareStarts_.end() ? kFileEnd : *it;
  }

  // Sorts [from, to) by Key, ties by entry. The one place a stop ends a
  // phase from inside: the comparison throws, the sort unwinds.
  template <uint32_t Record::*Key>
  int SortBy(Records from, Records to) {
    struct Stopped {};
    try {
      std::sort(from, to, [&](const Record& x, const Record& y) {
        if (Poll()) throw Stopped{};
        return x.*Key != y.*Key ? x.*Key < y.*Key : x.index < y.index;
      });
    } catch (const Stopped&) {
      return kStopped;
    }
    return 0;
  }

  // nameHash becomes sameNameAs: equal hashes, then the names themselves.
  // Leaves the records in hash order.
  int FindSameNames() {
    if (const int err = SortBy<&Record::nameHash>(records_.begin(), records_.end())) return err;
    std::vector<std::pair<std::string, uint32_t>> names;  // the different names of one hash
    for (std::size_t i = 0; i < records_.size();) {
      std::size_t j = i + 1;
      while (j < records_.size() && records_[j].nameHash == records_[i].nameHash) ++j;
      const bool shared = j - i > 1;
      names.clear();
      for (std::size_t k = i; k < j; ++k) {
        if (Poll()) return kStopped;
        uint32_t same = 0;
        if (shared) {
          const Entry* e = nullptr;
          if (const int err = cache_.Get(records_[k].index, &e)) return err;
          if (e->rawLength != 0) {
            const std::string_view name = e->RawName();
            const auto seen = std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == name; });
            if (seen != names.end()) same = seen->second + 1;
            else names.emplace_back(std::string(name), e->index);
          }
        }
        records_[k].sameNameAs = same;
      }
      i = j;
    }
    return 0;
  }

  // end becomes overlapWith: in file order, each start against the furthest
  // end so far; the header and directory come first, as a range of their own.
  int FindOverlaps(Records withStart) {
    for (auto r = records_.begin(); r != withStart; ++r) r->overlapWith = kNone;  // no data in the file
    uint64_t reachEnd = libpak::SlotPosition(n_);
    uint32_t reach = kDirectory;
    for (auto r = withStart; r != records_.end(); ++r) {
      if (Poll()) return kStopped;
      const uint32_t end = r->end;
      r->overlapWith = kNone;
      if (end == 0) continue;
      if (r->offset < reachEnd) r->overlapWith = reach;
      if (end > reachEnd) {
        reachEnd = end;
        reach = r->index + 2;
      }
    }
    return 0;
  }

  // offset becomes nextStart: backwards in file order, the first start
  // after each, of a record or a bare entry. Entries without a start keep
  // their offset; it is not read.
  int FindNextStarts(Records withStart) {
    if (!bareStarts_.empty())  // bare entries need the records' starts too, once they are gone
      for (auto r = withStart; r != records_.end(); ++r)
        if (starts_.empty() || starts_.back() != r->offset) starts_.push_back(r->offset);
    uint32_t nextStart = kFileEnd, following = kFileEnd;
    for (auto r = records_.end(); r != withStart;) {
      --r;
      if (Poll()) return kStopped;
      const uint32_t start = r->offset;
      if (start != following) nextStart = following;
      following = start;
      r->nextStart = std::min(nextStart, NextBareStart(start));
    }
    return 0;
  }

  // The findings of each entry from its record (records in entry order),
  // window by window; a bare entry's record is made here.
  int ReportFindings() {
    std::size_t next = 0;  // the record of the next entry that has one
    for (uint32_t first = 0; first < n_; first += kWindowEntries) {
      if (StopNow()) return kStopped;
      if (const int err = ReadWindow(first)) return err;
      for (const Entry& e : window_) {
        Record bare{};
        const Record* r = &bare;
        if (next < records_.size() && records_[next].index == e.index) {
          r = &records_[next++];
        } else {
          if (!Bare(e)) return EIO;  // the directory changed under us
          bare.index = e.index;
          bare.nextStart = NextBareStart(static_cast<uint32_t>(e.offset));
          bare.overlapWith = kNone;
          bare.sameNameAs = 0;
          if (e.offset >= 0) {
            // The first start after it among the records too.
            const auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(e.offset));
            if (it != starts_.end()) bare.nextStart = std::min(bare.nextStart, *it);
          }
        }
        if (const int err = ReportEntry(e, *r)) return err;
      }
    }
    return 0;
  }

  int ReportEntry(const Entry& e, const Record& r) {
    const std::string label = EntryLabel(e, cp_);
    const auto add = [&](FindingKind kind, int64_t other, const std::string& what) {
      report_({kind, e.index, other, label + ": " + what});
    };
    const std::string defect = EntryDefect(e, dir_.fileSize);
    if (!defect.empty()) {
      add(!e.sizeKnown ? FindingKind::SizeUnknown : e.size < 0 ? FindingKind::NegativeSize : FindingKind::OutsideFile,
          -1, defect);
    } else if (e.storedSize == 0) {
      // The derived size is right only when the next data in the file
      // begins where this entry's data ends (or the file does).
      const int64_t nextStart = r.nextStart == kFileEnd ? static_cast<int64_t>(dir_.fileSize) : int64_t{r.nextStart};
      if (e.End() != nextStart) {
        add(FindingKind::DerivedMismatch, -1,
            "derived size " + std::to_string(e.size) + " ends at byte " + std::to_string(e.End()) +
                ", but the next data begins at byte " + std::to_string(nextStart));
      }
    }
    if (r.overlapWith != kNone) {
      int64_t other = -1, otherEnd = static_cast<int64_t>(libpak::SlotPosition(n_));
      if (r.overlapWith != kDirectory) {
        other = r.overlapWith - 2;
        // The partner may lie in any window: read on its own.
        if (partner_ == nullptr || partner_->index != other) {
          if (const int err = cache_.Get(static_cast<uint32_t>(other), &partner_)) return err;
        }
        otherEnd = partner_->End();
      }
      const std::string with = other < 0 ? "the directory" : "entry " + std::to_string(other);
      add(FindingKind::Overlap, other,
          "data " + Range(e.offset, e.End()) + " overlaps " + with + " in " +
              Range(e.offset, std::min(e.End(), otherEnd)));
    }
    if (e.rawLength == 0) add(FindingKind::EmptyName, -1, "empty name");
    if (r.sameNameAs != 0)
      add(FindingKind::DuplicateName, r.sameNameAs - 1, "same name as entry " + std::to_string(r.sameNameAs - 1));
    return 0;
  }

  const Directory& dir_;
  const uint32_t n_;
  EntrySource& source_;
  EntryCache cache_;  // single entries: names of equal hashes, overlap partners
  const CodePage cp_;
  const std::function<void(const Finding&)>& report_;
  const std::function<bool()>& stop_;
  std::vector<Record> records_;
  std::vector<uint32_t> bareStarts_;  // sorted, distinct
  std::vector<uint32_t> starts_;      // the records' starts, sorted, distinct (for bare entries' next starts)
  std::vector<Entry> window_;
  const Entry* partner_ = nullptr;  // the last overlap partner read, in cache_
  std::size_t ticks_ = 0;
};

}  // namespace

int CheckEntries(const Directory& dir, EntrySource& source, CodePage cp,
                 const std::function<void(const Finding&)>& report, const std::function<bool()>& stop) {
  return Checker(dir, source, cp, report, stop).Run();
}

namespace {
// The entries of a Directory in memory.
class MemorySource final : public EntrySource {
 public:
  explicit MemorySource(const std::vector<Entry>& entries) : entries_(entries) {}
  int Read(uint32_t first, uint32_t n, std::vector<Entry>* out) override {
    const std::size_t from = std::min<std::size_t>(first, entries_.size());
    const std::size_t to = std::min<std::size_t>(from + n, entries_.size());
    out->assign(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.begin() + static_cast<std::ptrdiff_t>(to));
    return 0;
  }

 private:
  const std::vector<Entry>& entries_;
};
}  // namespace

std::vector<Finding> Check(const Directory& dir, CodePage cp) {
  std::vector<Finding> findings;
  Directory head;
  head.isPak = dir.isPak;
  head.fileSize = dir.fileSize;
  head.entryCount = dir.entryCount;
  head.usable = static_cast<uint32_t>(dir.entries.size());
  head.problems = dir.problems;
  MemorySource source(dir.entries);
  CheckEntries(head, source, cp, [&](const Finding& f) { findings.push_back(f); });
  return findings;
}

}  // namespace libpak
