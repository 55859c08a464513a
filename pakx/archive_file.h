// An archive opened read-only with its directory read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pakx/check.h"
#include "pakx/directory.h"
#include "pakx/io.h"
#include "pakx/names.h"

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

// Opens, reads the directory; on failure reports it and returns
// kExitBadArchive, else 0.
int OpenArchive(const std::string& path, ArchiveFile* a);

// Reads up to `n` bytes of the entry's data from `at` within it, clipped to
// the entry and the file. 0 or errno.
int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done);

// The first `n` bytes of entries asked for in a known order (all of them,
// or `positions`), like ReadEntryBytes(a, e, 0, ...). Heads that lie close
// together come from one mapped view (or read) of up to 1 MiB instead of
// one read each.
class HeadReader {
 public:
  HeadReader(const ArchiveFile& a, std::size_t n, const std::vector<uint32_t>* positions = nullptr);
  // The head of the k-th entry of the order; 0 or errno.
  int Read(std::size_t k, unsigned char* buf, std::size_t* done);

 private:
  const Entry* At(std::size_t k) const;
  // [start, end) of the head of `e` within the file; empty if none.
  bool Span(const Entry& e, uint64_t* start, uint64_t* end) const;

  // Copies the heads of entries [k, end) out of a mapped view of
  // [start, last); false: read them instead.
  bool MapHeads(std::size_t k, std::size_t end, uint64_t start, uint64_t last, int* err);

  const ArchiveFile& a_;
  std::size_t n_;
  const std::vector<uint32_t>* positions_;
  std::size_t count_;
  std::vector<unsigned char> window_;
  uint64_t base_ = 0;  // file offset of window_[0]
  // Heads taken from a mapped view: entries [first_, end_) at from_[k - first_].
  bool mapOk_ = true;
  std::size_t first_ = 0, end_ = 0;
  std::vector<unsigned char> heads_;
  std::vector<uint32_t> from_;
};

}  // namespace pakx
