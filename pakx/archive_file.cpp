#include "pakx/archive_file.h"

#include <algorithm>
#include <cerrno>

#include "pakx/report.h"

namespace pakx {

ArchiveFile::~ArchiveFile() {
  if (handle != io::kNoHandle) io::Current().Close(handle);  // read-only: nothing to lose
}

int OpenArchive(const std::string& path, ArchiveFile* a) {
  io::Io& io = io::Current();
  a->path = path;
  int err = io.OpenRead(path, &a->handle);
  if (err != 0) {
    a->handle = io::kNoHandle;
    Error(CannotMessage("open", path, err));
    return kExitBadArchive;
  }
  uint64_t size = 0;
  err = io.Stat(a->handle, &size, &a->id);
  if (err == 0) err = ReadDirectory(io, a->handle, size, &a->dir);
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
    : a_(a), n_(n), positions_(positions), count_(positions ? positions->size() : a.dir.entries.size()) {}

const Entry* HeadReader::At(std::size_t k) const {
  if (k >= count_) return nullptr;
  return &a_.dir.entries[positions_ ? (*positions_)[k] : k];
}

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
}  // namespace

bool HeadReader::MapHeads(std::size_t k, std::size_t end, uint64_t start, uint64_t last, int* err) {
  io::Io& io = io::Current();
  // Only what the file still holds is mapped: pages past its end would
  // raise SIGBUS.
  uint64_t fileSize = 0;
  if ((*err = io.Stat(a_.handle, &fileSize, nullptr)) != 0) return true;
  if (fileSize < last) return false;
  first_ = end_ = 0;
  heads_.clear();
  from_.clear();
  for (std::size_t j = k; j < end; ++j) {
    uint64_t s = 0, t = 0;
    from_.push_back(static_cast<uint32_t>(heads_.size()));
    if (Span(*At(j), &s, &t)) heads_.resize(heads_.size() + static_cast<std::size_t>(t - s));
  }
  auto copy = [&](const unsigned char* view) {
    for (std::size_t j = k; j < end; ++j) {
      uint64_t s = 0, t = 0;
      if (!Span(*At(j), &s, &t)) continue;
      std::copy(view + (s - start), view + (t - start), heads_.begin() + from_[j - k]);
    }
  };
  const io::MapRun run = io::RunMapped(io, a_.handle, start, static_cast<std::size_t>(last - start), copy, &mapOk_);
  if (run == io::MapRun::Refused) {
    mapOk_ = false;
    return false;
  }
  if (run == io::MapRun::PageLost) {
    *err = EIO;  // the file shrank under the view
    return true;
  }
  from_.push_back(static_cast<uint32_t>(heads_.size()));
  first_ = k;
  end_ = end;
  return true;
}

int HeadReader::Read(std::size_t k, unsigned char* buf, std::size_t* done) {
  *done = 0;
  const Entry& e = *At(k);
  uint64_t start = 0, end = 0;
  if (!Span(e, &start, &end)) return 0;
  if (k >= first_ && k < end_) {
    const auto from = heads_.begin() + from_[k - first_], to = heads_.begin() + from_[k - first_ + 1];
    std::copy(from, to, buf);
    *done = static_cast<std::size_t>(to - from);
    return 0;
  }
  if (start < base_ || end > base_ + window_.size()) {
    // The window: this head and the following ones, while they come in
    // file order and close together.
    uint64_t last = end, bytes = end - start;
    std::size_t j = k + 1;
    for (; const Entry* next = At(j); ++j) {
      uint64_t s = 0, t = 0;
      if (!Span(*next, &s, &t)) continue;
      bytes += t - s;  // heads may overlap: bounded on their own too
      if (s < start || s > last + kMaxGap || t > start + kHeadWindow || bytes > kHeadWindow) break;
      last = std::max(last, t);
    }
    if (last == end) return ReadEntryBytes(a_, e, 0, buf, n_, done);  // alone: no window
    int err = 0;
    if (mapOk_ && MapHeads(k, j, start, last, &err)) {
      if (err != 0) return err;
      return Read(k, buf, done);
    }
    window_.resize(static_cast<std::size_t>(last - start));
    std::size_t got = 0;
    err = io::ReadFully(io::Current(), a_.handle, window_.data(), window_.size(), start, &got);
    window_.resize(err == 0 ? got : 0);
    base_ = start;
    if (err != 0) return err;
    // The file ended early: this head on its own, as it would be without.
    if (end > base_ + window_.size()) return ReadEntryBytes(a_, e, 0, buf, n_, done);
  }
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(start - base_),
            window_.begin() + static_cast<std::ptrdiff_t>(end - base_), buf);
  *done = static_cast<std::size_t>(end - start);
  return 0;
}

}  // namespace pakx
