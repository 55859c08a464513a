#include "pakx/archive_file.h"

#include <algorithm>
#include <cerrno>

#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

ArchiveFile::~ArchiveFile() {
  if (handle != io::kNoHandle) io::Current().Close(handle);  // read-only: nothing to lose
}

int ReadArchive(const std::string& path, ArchiveFile* a, Entries entries) {
  io::Io& io = io::Current();
  a->path = path;
  int err = io.OpenRead(path, &a->handle);
  if (err != 0) {
    a->handle = io::kNoHandle;
    // Opening a FIFO waits for a writer; a signal ends the wait.
    if (err == EINTR && InterruptSignal() != 0) return 128 + InterruptSignal();
    Error(CannotMessage("open", path, err));
    return kExitBadArchive;
  }
  uint64_t size = 0;
  err = io.Stat(a->handle, &size, &a->id);
  if (err == ESPIPE) {
    Error("cannot read '" + path + "': not a file but a pipe or device; give a file");
    return kExitBadArchive;
  }
  if (err == 0)
    err = entries == Entries::All ? ReadDirectory(io, a->handle, size, &a->dir)
                                  : ReadDirectoryHead(io, a->handle, size, &a->dir);
  if (err != 0) {
    Error(CannotMessage(err == EISDIR ? "open" : "read", path, err));
    return kExitBadArchive;
  }
  if (!a->dir.isPak) {
    Error("'" + path + "' is not a pak file");
    return kExitBadArchive;
  }
  return 0;
}

int EntryWindows::Next(std::span<const Entry>* window) {
  *window = {};
  if (next_ >= a_.dir.usable) return 0;
  if (a_.dir.entries.size() == a_.dir.usable) {
    // All read already.
    next_ = a_.dir.usable;
    *window = a_.dir.entries;
    return 0;
  }
  const int err = ReadEntries(io::Current(), a_.handle, a_.dir, next_, kWindowEntries, &buffer_);
  if (err != 0) return err;
  // Fewer than asked: the file shrank; what is left of it is the end.
  next_ = buffer_.size() < std::min(kWindowEntries, a_.dir.usable - next_) ? a_.dir.usable
                                                                          : next_ + kWindowEntries;
  *window = buffer_;
  return 0;
}

bool ReadOneEntry(const ArchiveFile& a, uint32_t index, Entry* e) {
  if (index < a.dir.entries.size()) {
    *e = a.dir.entries[index];
    return true;
  }
  std::vector<Entry> one;
  if (ReadEntries(io::Current(), a.handle, a.dir, index, 1, &one) != 0 || one.empty()) return false;
  *e = one[0];
  return true;
}

int StandardOutputOtherThan(const ArchiveFile& a) {
  io::Io& io = io::Current();
  io::Handle out = io::kNoHandle;
  if (const int err = io.StdHandle(io::StdStream::Output, &out)) {
    Error(CannotMessage("write", "standard output", err));
    return kExitPartial;
  }
  io::FileId outId;
  if (io.Stat(out, nullptr, &outId) != 0) return 0;  // a pipe, terminal or device
  bool same = outId == a.id;
  // Where each spelling of a name has its own inode (FUSE without use_ino),
  // size and times to the nanosecond tell the archive.
  io::FileStamp mine, theirs;
  if (!same && io.Stamp(a.handle, &mine) == 0 && io.Stamp(out, &theirs) == 0) same = mine == theirs;
  if (same) {
    Error("refusing to write into the archive '" + a.path + "' itself");
    return kExitPartial;
  }
  return 0;
}

int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done) {
  *done = 0;
  if (!e.sizeKnown || e.size < 0 || e.offset < 0) return 0;
  const uint64_t start = uint64_t(e.offset) + at;
  const uint64_t end = std::min<uint64_t>(uint64_t(e.End()), a.dir.fileSize);
  if (start >= end) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, end - start));
  return io::ReadFully(io::Current(), a.handle, buf, want, start, done);
}

HeadReader::HeadReader(const ArchiveFile& a, std::size_t n, const std::vector<uint32_t>* positions)
    : a_(a), entries_(a.dir.entries), n_(n), positions_(positions),
      count_(positions ? positions->size() : a.dir.entries.size()) {}

HeadReader::HeadReader(const ArchiveFile& a, std::span<const Entry> entries, std::size_t n,
                       const std::vector<uint32_t>* positions)
    : a_(a), entries_(entries), n_(n), positions_(positions), count_(positions ? positions->size() : entries.size()) {}

const Entry& HeadReader::At(std::size_t k) const { return entries_[positions_ ? (*positions_)[k] : k]; }

bool HeadReader::Span(const Entry& e, uint64_t* start, uint64_t* end) const {
  if (!e.sizeKnown || e.size < 0 || e.offset < 0) return false;
  *start = uint64_t(e.offset);
  *end = std::min<uint64_t>({uint64_t(e.End()), a_.dir.fileSize, *start + n_});
  return *start < *end;
}

namespace {
constexpr uint64_t kHeadWindow = 1u << 20;
// A gap wider than this costs more to copy than a read per head.
constexpr uint64_t kMaxGap = 16u << 10;
constexpr std::size_t kBatchEntries = 8192;
}  // namespace

void HeadReader::Load(std::size_t k) {
  first_ = k;
  size_ = 0;
  from_.clear();
  length_.clear();
  err_.clear();
  order_.clear();
  uint64_t bytes = 0;
  for (std::size_t j = k; j < count_ && size_ < kBatchEntries && bytes < kHeadWindow; ++j, ++size_) {
    uint64_t s = 0, t = 0;
    from_.push_back(static_cast<uint32_t>(bytes));
    length_.push_back(0);
    err_.push_back(0);
    if (!Span(At(j), &s, &t)) continue;
    order_.push_back(static_cast<uint32_t>(size_));
    bytes += t - s;
  }
  heads_.resize(static_cast<std::size_t>(bytes));
  // In file order: each run of heads close together is one view or read.
  std::vector<uint32_t>& order = order_;
  const auto startOf = [&](uint32_t j) { return uint64_t(At(first_ + j).offset); };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return startOf(x) < startOf(y); });
  for (std::size_t i = 0; i < order.size();) {
    uint64_t start = 0, last = 0;
    Span(At(first_ + order[i]), &start, &last);
    std::size_t end = i + 1;
    for (; end < order.size(); ++end) {
      uint64_t s = 0, t = 0;
      Span(At(first_ + order[end]), &s, &t);
      if (s > last + kMaxGap || t > start + kHeadWindow) break;
      last = std::max(last, t);
    }
    LoadRun(i, end, start, last);
    i = end;
    if (InterruptSignal() != 0) {
      // The caller stops: the heads not read say so.
      for (; i < order.size(); ++i) err_[order[i]] = EINTR;
    }
  }
}

void HeadReader::CopyRun(std::size_t from, std::size_t to, const unsigned char* bytes, uint64_t base, uint64_t got) {
  for (std::size_t i = from; i < to; ++i) {
    const uint32_t j = order_[i];
    uint64_t s = 0, t = 0;
    Span(At(first_ + j), &s, &t);
    // The file ended early: as much of the head as a read of it alone gives.
    t = std::min(t, base + got);
    if (s >= t) continue;
    std::copy(bytes + (s - base), bytes + (t - base), heads_.begin() + from_[j]);
    length_[j] = static_cast<uint32_t>(t - s);
  }
}

bool HeadReader::MapRun(std::size_t from, std::size_t to, uint64_t start, uint64_t last) {
  io::Io& io = io::Current();
  // Only what the file still holds is mapped: pages past its end would
  // raise SIGBUS.
  uint64_t fileSize = 0;
  if (const int err = io.Stat(a_.handle, &fileSize, nullptr)) {
    for (std::size_t i = from; i < to; ++i) err_[order_[i]] = err;
    return true;
  }
  if (fileSize < last) return false;
  // `use` gets the bytes of [start, last).
  auto copy = [&](const unsigned char* view) { CopyRun(from, to, view, start, last - start); };
  const io::MapRun run = io::RunMapped(io, a_.handle, start, static_cast<std::size_t>(last - start), copy, &mapOk_);
  if (run == io::MapRun::Refused) {
    mapOk_ = false;
    return false;
  }
  if (run == io::MapRun::PageLost) {
    for (std::size_t i = from; i < to; ++i) err_[order_[i]] = EIO;  // the file shrank under the view
  }
  return true;
}

void HeadReader::LoadRun(std::size_t from, std::size_t to, uint64_t start, uint64_t last) {
  if (to - from > 1 && mapOk_ && MapRun(from, to, start, last)) return;
  unsigned char* into = nullptr;
  if (to - from == 1) {
    into = heads_.data() + from_[order_[from]];  // alone: straight into place
  } else {
    window_.resize(static_cast<std::size_t>(last - start));
    into = window_.data();
  }
  std::size_t got = 0;
  const int err = io::ReadFully(io::Current(), a_.handle, into, static_cast<std::size_t>(last - start), start, &got);
  if (err != 0) {
    for (std::size_t i = from; i < to; ++i) err_[order_[i]] = err;
    return;
  }
  if (to - from == 1) {
    length_[order_[from]] = static_cast<uint32_t>(got);
    return;
  }
  CopyRun(from, to, into, start, got);
}

int HeadReader::Read(std::size_t k, unsigned char* buf, std::size_t* done) {
  *done = 0;
  if (k < first_ || k >= first_ + size_) Load(k);
  const std::size_t j = k - first_;
  if (err_[j] != 0) return err_[j];
  std::copy_n(heads_.begin() + from_[j], length_[j], buf);
  *done = length_[j];
  return 0;
}

}  // namespace pakx
