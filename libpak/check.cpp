#include "libpak/check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace pakx {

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
    const uint64_t at = pak::SlotPosition(uint64_t{e.index} + 1) + pak::kDataOffsetOffset;
    return "size derives from the offset at byte " + std::to_string(at) + ", past " +
           (at + pak::kFieldSize <= fileSize ? "byte " + std::to_string(kPositionLimit) + ", where 32-bit positions end"
                               : std::string("the end of the file"));
  }
  if (e.size < 0)
    return (e.storedSize == 0 ? "derived size " : "size ") + std::to_string(e.size) + " is negative";
  if (e.offset < 0 || static_cast<uint64_t>(e.End()) > fileSize)
    return "data " + Range(e.offset, e.End()) + " lies outside the file (" + std::to_string(fileSize) + " bytes)";
  return "";
}

namespace {

// One per entry, 16 bytes. While the entries are read: offset, end of the
// data (0: no data in the file) and a hash of the name; then, step by step,
// what the findings need: the entry with the same name, where the next
// data begins and the entry an overlap is with.
struct Record {
  uint32_t index;
  uint32_t a;  // offset; later the next data start (kFileEnd: the end of the file)
  uint32_t b;  // end of the data; later the overlap partner (kNone, kDirectory or entry + 2)
  uint32_t c;  // name hash; later the entry with the same name + 1, or 0
};
static_assert(sizeof(Record) == 16);

constexpr uint32_t kNone = 0, kDirectory = 1, kFileEnd = 0xFFFFFFFFu;
// Entries asked of the source per read; names for duplicates are read in
// small windows, as they are wanted out of order.
constexpr uint32_t kNameWindow = 64;

struct Stopped {};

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

}  // namespace

int CheckEntries(const Directory& dir, EntrySource& source, CodePage cp,
                 const std::function<void(const Finding&)>& report, const std::function<bool()>& stop) {
  for (const std::string& p : dir.problems) report({FindingKind::Directory, -1, -1, p});
  const uint32_t n = dir.usable;
  std::size_t ticks = 0;
  const auto poll = [&] {
    if (stop && ++ticks % 65536 == 0 && stop()) throw Stopped{};
  };
  try {
    std::vector<Record> records(n);
    std::vector<Entry> window;
    const uint64_t salt = reinterpret_cast<uintptr_t>(&records) * 0x9E3779B97F4A7C15ull ^ n;
    for (uint32_t first = 0; first < n; first += kWindowEntries) {
      if (stop && stop()) return -1;
      if (const int err = source.Read(first, kWindowEntries, &window)) return err;
      if (window.size() < std::min(kWindowEntries, n - first)) return EIO;  // the file shrank meanwhile
      for (const Entry& e : window) {
        Record& r = records[e.index];
        r.index = e.index;
        r.a = static_cast<uint32_t>(e.offset);
        r.b = e.InFile(dir.fileSize) && e.size > 0 ? static_cast<uint32_t>(e.End()) : 0;
        r.c = NameHash(e.RawName(), salt);
      }
    }

    // Same names: equal hashes, then the names themselves.
    EntryCache cache(source);
    std::sort(records.begin(), records.end(), [&](const Record& x, const Record& y) {
      poll();
      return x.c != y.c ? x.c < y.c : x.index < y.index;
    });
    std::vector<std::pair<std::string, uint32_t>> names;  // the different names of one hash
    for (std::size_t i = 0; i < records.size();) {
      std::size_t j = i + 1;
      while (j < records.size() && records[j].c == records[i].c) ++j;
      names.clear();
      for (std::size_t k = i; k < j; ++k) {
        poll();
        uint32_t same = 0;
        if (j - i > 1) {
          const Entry* e = nullptr;
          if (const int err = cache.Get(records[k].index, &e)) return err;
          if (e->rawLength != 0) {
            const std::string_view name = e->RawName();
            const auto seen = std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == name; });
            if (seen != names.end()) same = seen->second + 1;
            else names.emplace_back(std::string(name), e->index);
          }
        }
        records[k].c = same;
      }
      i = j;
    }

    // Data in file order, each start against the furthest end so far; the
    // header and directory come first, as a range of their own.
    const auto withStart = std::partition(records.begin(), records.end(),
                                          [](const Record& r) { return static_cast<int32_t>(r.a) < 0; });
    std::sort(withStart, records.end(), [&](const Record& x, const Record& y) {
      poll();
      return x.a != y.a ? x.a < y.a : x.index < y.index;
    });
    uint64_t reachEnd = pak::SlotPosition(n);
    uint32_t reach = kDirectory;
    for (auto r = withStart; r != records.end(); ++r) {
      poll();
      const uint32_t end = r->b;
      r->b = kNone;
      if (end == 0) continue;
      if (r->a < reachEnd) r->b = reach;
      if (end > reachEnd) {
        reachEnd = end;
        reach = r->index + 2;
      }
    }
    // Backwards: the first start after each.
    uint32_t nextStart = kFileEnd, following = kFileEnd;
    for (auto r = records.end(); r != withStart;) {
      --r;
      poll();
      const uint32_t start = r->a;
      if (start != following) nextStart = following;
      following = start;
      r->a = nextStart;
    }
    std::sort(records.begin(), records.end(), [&](const Record& x, const Record& y) {
      poll();
      return x.index < y.index;
    });

    // The findings, in entry order.
    const Entry* partnerEntry = nullptr;
    for (uint32_t first = 0; first < n; first += kWindowEntries) {
      if (stop && stop()) return -1;
      if (const int err = source.Read(first, kWindowEntries, &window)) return err;
      if (window.size() < std::min(kWindowEntries, n - first)) return EIO;
      for (const Entry& e : window) {
        const Record& r = records[e.index];
        const std::string label = EntryLabel(e, cp);
        const auto add = [&](FindingKind kind, int64_t other, const std::string& what) {
          report({kind, e.index, other, label + ": " + what});
        };
        const std::string defect = EntryDefect(e, dir.fileSize);
        if (!defect.empty()) {
          add(!e.sizeKnown ? FindingKind::SizeUnknown : e.size < 0 ? FindingKind::NegativeSize
                                                                   : FindingKind::OutsideFile,
              -1, defect);
        } else if (e.storedSize == 0) {
          // The derived size is right only when the next data in the file
          // begins where this entry's data ends (or the file does).
          const int64_t nextStart = r.a == kFileEnd ? static_cast<int64_t>(dir.fileSize) : int64_t{r.a};
          if (e.End() != nextStart) {
            add(FindingKind::DerivedMismatch, -1,
                "derived size " + std::to_string(e.size) + " ends at byte " + std::to_string(e.End()) +
                    ", but the next data begins at byte " + std::to_string(nextStart));
          }
        }
        if (r.b != kNone) {
          int64_t other = -1, otherEnd = static_cast<int64_t>(pak::SlotPosition(n));
          if (r.b != kDirectory) {
            other = r.b - 2;
            // The partner may lie in any window: read on its own.
            if (partnerEntry == nullptr || partnerEntry->index != other) {
              if (const int err = cache.Get(static_cast<uint32_t>(other), &partnerEntry)) return err;
            }
            otherEnd = partnerEntry->End();
          }
          const std::string with = other < 0 ? "the directory" : "entry " + std::to_string(other);
          add(FindingKind::Overlap, other,
              "data " + Range(e.offset, e.End()) + " overlaps " + with + " in " +
                  Range(e.offset, std::min(e.End(), otherEnd)));
        }
        if (e.rawLength == 0) add(FindingKind::EmptyName, -1, "empty name");
        if (r.c != 0) add(FindingKind::DuplicateName, r.c - 1, "same name as entry " + std::to_string(r.c - 1));
      }
    }
  } catch (const Stopped&) {
    return -1;
  }
  return 0;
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

}  // namespace pakx
