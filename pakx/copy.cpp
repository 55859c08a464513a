#include "pakx/copy.h"

#include <algorithm>
#include <cerrno>

#include "pakx/interrupt.h"

namespace pakx {

namespace {

// Kernel copies go in slices so an interrupt is seen within one slice.
constexpr uint64_t kKernelSlice = 64ull << 20;
constexpr std::size_t kBufferSize = 1u << 20;

bool NotSupported(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

}  // namespace

CopyResult Copier::Copy(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                        const std::function<void(uint64_t)>& onBytes) {
  CopyResult r;
  while (r.copied < size) {
    if (const int sig = InterruptSignal()) return {CopyStatus::Interrupted, sig, r.copied};
    const uint64_t left = size - r.copied;
    std::size_t done = 0;
    int err = 0;
    if (method_ == kReadWrite) {
      if (buffer_.empty()) buffer_.resize(kBufferSize);
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buffer_.size()));
      err = io_.ReadAt(in, buffer_.data(), want, offset + r.copied, &done);
      if (err == EINTR) continue;
      if (err != 0) return {CopyStatus::ReadFailed, err, r.copied};
      if (done == 0) return {CopyStatus::EndsEarly, 0, r.copied};
      // Short writes are retried here, not in WriteFully, so an interrupt
      // is seen between them.
      for (std::size_t put = 0; put < done;) {
        if (const int sig = InterruptSignal()) return {CopyStatus::Interrupted, sig, r.copied + put};
        std::size_t step = 0;
        err = io_.Write(out, buffer_.data() + put, done - put, &step);
        if (err == EINTR) continue;
        if (err == 0 && step == 0) err = EIO;
        if (err != 0) return {CopyStatus::WriteFailed, err, r.copied + put};
        put += step;
      }
    } else {
      const std::size_t want = static_cast<std::size_t>(std::min(left, kKernelSlice));
      err = method_ == kCopyRange ? io_.CopyRange(in, offset + r.copied, out, want, &done)
                                  : io_.SendFile(in, offset + r.copied, out, want, &done);
      if (err == EINTR) continue;
      // Refused before anything moved, or nothing at all: next method. The
      // read/write loop is the one that tells a short archive apart.
      if ((err != 0 && NotSupported(err) && r.copied == 0) || (err == 0 && done == 0 && r.copied == 0)) {
        method_ = method_ == kCopyRange ? kSendFile : kReadWrite;
        continue;
      }
      if (err != 0) return {CopyStatus::WriteFailed, err, r.copied};
      if (done == 0) return {CopyStatus::EndsEarly, 0, r.copied};
    }
    r.copied += done;
    if (onBytes) onBytes(done);
  }
  return r;
}

}  // namespace pakx
