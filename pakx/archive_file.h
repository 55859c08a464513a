// An archive opened read-only with its directory read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libpak/check.h"
#include "pakx/directory.h"
#include "pakx/io.h"
#include "libpak/names.h"

namespace pakx {

struct ArchiveFile {
  std::string path;
  io::Handle handle = io::kNoHandle;
  io::FileId id;
  Directory dir;

  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();
};

// Opens, reads the directory (all of it, or with Windowed only the header
// and, when it is small, the entries: see EntryWindows); on failure reports
// it and returns kExitBadArchive (128+N when interrupted), else 0.
enum class Entries { All, Windowed };
int ReadArchive(const std::string& path, ArchiveFile* a, Entries entries = Entries::All);

// The entries of an archive opened Windowed, kWindowEntries at a time, so
// memory stays flat whatever the entry count.
class EntryWindows {
 public:
  explicit EntryWindows(const ArchiveFile& a) : a_(a) {}
  // The next window into *window; empty at the end. 0 or errno.
  int Next(std::span<const Entry>* window);

 private:
  const ArchiveFile& a_;
  uint32_t next_ = 0;
  std::vector<Entry> buffer_;
};

// Entry `index` of an archive opened Windowed, read on its own (for a
// message); false when it cannot be read.
bool ReadOneEntry(const ArchiveFile& a, uint32_t index, Entry* e);

// Standard output, unless it is the archive itself (by file identity: `>>`
// or `1<>` on the archive), which is reported; 0, else the exit code.
int StandardOutputOtherThan(const ArchiveFile& a);

// Reads up to `n` bytes of the entry's data from `at` within it, clipped to
// the entry and the file. 0 or errno.
int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done);

// The first `n` bytes of entries asked for in a known order (all of them,
// or `positions`), like ReadEntryBytes(a, e, 0, ...). The heads of a batch
// of entries are sorted by where they lie, and heads that lie close
// together come from one mapped view (or read) of up to 1 MiB instead of
// one read each: O(n log n) for any layout (shared, descending, shuffled or
// overlapping data), with memory bounded by the batch.
class HeadReader {
 public:
  HeadReader(const ArchiveFile& a, std::size_t n, const std::vector<uint32_t>* positions = nullptr);
  // The heads of `entries` (a window of the directory) instead of a.dir's;
  // `positions` index into `entries`.
  HeadReader(const ArchiveFile& a, std::span<const Entry> entries, std::size_t n,
             const std::vector<uint32_t>* positions = nullptr);
  // The head of the k-th entry of the order; 0 or errno.
  int Read(std::size_t k, unsigned char* buf, std::size_t* done);

 private:
  const Entry& At(std::size_t k) const;
  // [start, end) of the head of `e` within the file; empty if none.
  bool Span(const Entry& e, uint64_t* start, uint64_t* end) const;
  // Fills the batch that starts with the k-th entry.
  void Load(std::size_t k);
  // The heads of batch members order_[from, to), all within [start, last).
  void LoadRun(std::size_t from, std::size_t to, uint64_t start, uint64_t last);
  // Copies the run's heads out of a mapped view; false: read them instead.
  bool MapRun(std::size_t from, std::size_t to, uint64_t start, uint64_t last);
  void CopyRun(std::size_t from, std::size_t to, const unsigned char* bytes, uint64_t base, uint64_t got);

  const ArchiveFile& a_;
  std::span<const Entry> entries_;
  std::size_t n_;
  const std::vector<uint32_t>* positions_;
  std::size_t count_;
  bool mapOk_ = true;
  // The batch: entries [first_, first_ + size) of the order; member j's head
  // is heads_[from_[j], from_[j] + length_[j]), or the read failed with err_[j].
  std::size_t first_ = 0, size_ = 0;
  std::vector<unsigned char> heads_, window_;
  std::vector<uint32_t> from_, length_, order_;
  std::vector<int> err_;
};

}  // namespace pakx
