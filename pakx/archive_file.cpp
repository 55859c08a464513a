#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/archive_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

ArchiveFile::~ArchiveFile() {
  if (handle != io::kNoHandle) io->Close(handle);  // read-only: nothing to lose
}

int ReadArchive(const std::string& path, ArchiveFile* a, Entries entries, io::Io* through) {
  io::Io& io = through != nullptr ? *through : io::Current();
  a->io = &io;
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
  if (err == 0) err = ReadDirectoryHead(io, a->handle, size, &a->dir);
  const auto failed = [&] {
    Error(CannotMessage(err == EISDIR ? "open" : "read", path, err));
    return kExitBadArchive;
  };
  if (err != 0) return failed();
  if (!a->dir.isPak) {
    Error("'" + path + "' is not a pak file");
    return kExitBadArchive;
  }
  if (entries == Entries::All) {
    // Every entry is wanted, so a directory that runs past the end of the
    // file (or of 32-bit positions) is refused before any of it is held:
    // its entries cannot all be known, and what there is of it in a sparse
    // file is millions of slots of nothing but holes.
    if (!DirectoryInFile(a->dir)) {
      Error("'" + path + "': " + a->dir.problems.front() + "; a directory larger than the file cannot be read");
      return kExitBadArchive;
    }
    if ((err = ReadRemainingEntries(io, a->handle, &a->dir)) != 0) return failed();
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
  const int err = ReadEntries(*a_.io, a_.handle, a_.dir, next_, kWindowEntries, &buffer_);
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
  if (ReadEntries(*a.io, a.handle, a.dir, index, 1, &one) != 0 || one.empty()) return false;
  *e = one[0];
  return true;
}

int StandardOutputOtherThan(const ArchiveFile& a) {
  io::Io& io = *a.io;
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
  return io::ReadFully(*a.io, a.handle, buf, want, start, done);
}

namespace {

// Windows asked for at a time.
constexpr std::size_t kWindowsPerAsk = 64;

// A buffer left uninitialised: only the pages written count.
struct WindowBuffer {
  unsigned char* Reserve(std::size_t n) {
    if (n > size) {
      bytes.reset();
      size = std::max<std::size_t>(n, kReadWindow);
      bytes.reset(new unsigned char[size]);
    }
    return bytes.get();
  }
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// The bytes of window `r` that feeding it reads, into *buf from its start;
// *got of them are there. 0 or errno.
int ReadWindow(io::Io& io, const ArchiveFile& a, const Inspector& in, const ReadRequest& r, bool* mapOk,
               WindowBuffer* buf, std::size_t* got) {
  const std::size_t n = static_cast<std::size_t>(r.range.end - r.range.start);
  unsigned char* into = buf->Reserve(n);
  *got = 0;
  if (*mapOk) {
    const std::vector<ByteRange> pieces = in.Pieces(r.id);
    uint64_t needed = 0;
    for (const ByteRange& p : pieces) needed += p.end - p.start;
    // Only what the file still holds is mapped: pages past its end would
    // raise SIGBUS.
    uint64_t fileSize = 0;
    if (needed * 2 < n) {
      if (const int err = io.Stat(a.handle, &fileSize, nullptr)) return err;
    }
    if (needed * 2 < n && fileSize >= r.range.end) {
      auto copy = [&](const unsigned char* view) {
        for (const ByteRange& p : pieces)
          std::copy(view + (p.start - r.range.start), view + (p.end - r.range.start), into + (p.start - r.range.start));
      };
      switch (io::RunMapped(io, a.handle, r.range.start, n, copy, mapOk)) {
        case io::MapRun::Done: *got = n; return 0;
        case io::MapRun::PageLost: return EIO;  // the file shrank under the view
        case io::MapRun::Refused: *mapOk = false; break;
      }
    }
  }
  return io::ReadFully(io, a.handle, into, n, r.range.start, got);
}

}  // namespace

void InspectEntries(const ArchiveFile& a, Inspector& in, std::vector<int>* errors) {
  io::Io& io = *a.io;
  bool mapOk = true;
  WindowBuffer buf;
  while (!in.Done()) {
    const std::vector<ReadRequest> asks = in.PendingReads(kWindowsPerAsk);
    if (asks.empty()) return;
    for (const ReadRequest& r : asks) {
      if (InterruptSignal() != 0) return;  // the caller stops
      std::size_t got = 0;
      if (const int err = ReadWindow(io, a, in, r, &mapOk, &buf, &got)) {
        for (const uint32_t p : in.FeedFailed(r.id)) (*errors)[p] = err;
        continue;
      }
      in.Feed(r.id, {buf.bytes.get(), got});
    }
  }
}

}  // namespace pakx
