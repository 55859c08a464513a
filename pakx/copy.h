// Streams entry data from the archive to an output in large blocks with
// constant memory: from mapped windows where the data is not page-aligned,
// copy_file_range, else sendfile, else read/write. A
// method the system refuses is not tried again for later entries.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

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

}  // namespace pakx
