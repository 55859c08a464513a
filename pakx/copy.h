// Streams entry data from the archive to an output in large blocks with
// constant memory: from mapped windows where the data is not page-aligned,
// copy_file_range, else sendfile, else read/write. A
// method the system refuses is not tried again for later entries. And the
// one comparison of two files' ranges, block by block.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/io.h"

namespace pakx {

enum class CopyStatus { Done, ReadFailed, WriteFailed, EndsEarly, Interrupted };

struct CopyResult {
  CopyStatus status = CopyStatus::Done;
  int err = 0;          // errno for ReadFailed/WriteFailed, the signal for Interrupted
  uint64_t copied = 0;
};

class Copier {
 public:
  // mapWindows false: never from mapped windows. Several threads mapping
  // and unmapping at once wait for each other on the process's one map
  // lock; the kernel's copies do not.
  explicit Copier(io::Io& io, bool mapWindows = true) : io_(io), mapOk_(mapWindows) {}
  // `onBytes` (may be empty) hears of every block. `outAt`: where in `out`
  // the bytes go (its current position); from and to the same place within
  // a page, the kernel's copy moves whole pages.
  CopyResult Copy(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                  const std::function<void(uint64_t)>& onBytes = {}, uint64_t outAt = 0);

 private:
  enum Method { kCopyRange, kSendFile, kReadWrite };
  // Copies what it can from mapped windows into *r; false: go on another way.
  bool CopyMapped(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                  const std::function<void(uint64_t)>& onBytes, CopyResult* r);
  io::Io& io_;
  Method method_ = kCopyRange;
  bool mapOk_;
  std::vector<unsigned char> buffer_;  // read/write only, allocated on first use
};

// Compares [at, at + n) of `a` with [bt, bt + n) of `b` (short files are
// unequal), in blocks of 256 KiB read into bufA and bufB (when given, kept
// for the next call). 0 with *equal, or errno with *which the side that
// failed (0: a).
int CompareBytes(io::Io& io, io::Handle a, uint64_t at, io::Handle b, uint64_t bt, uint64_t n, bool* equal,
                 int* which, std::vector<unsigned char>* bufA = nullptr, std::vector<unsigned char>* bufB = nullptr);

}  // namespace pakx
