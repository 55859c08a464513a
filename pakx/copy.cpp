#include "pakx/copy.h"

#include <algorithm>
#include <cerrno>

#include "pakx/interrupt.h"

namespace pakx {

namespace {

// Kernel copies go in slices so an interrupt is seen within one slice.
constexpr uint64_t kKernelSlice = 64ull << 20;
constexpr std::size_t kBufferSize = 1u << 20;
constexpr uint64_t kPage = 4096;
constexpr std::size_t kMapWindow = 1u << 20;
// Below this a window costs more than copy_file_range's split pages.
constexpr uint64_t kMapMinimum = 64u << 10;

// Writes a mapped window out; run under GuardBusErrors.
struct MappedWrite {
  io::Io& io;
  io::Handle out;
  const unsigned char* data;
  std::size_t n;
  std::size_t put = 0;
  int err = 0;
  int signal = 0;

  static void Run(void* self) {
    auto& w = *static_cast<MappedWrite*>(self);
    while (w.put < w.n) {
      if ((w.signal = InterruptSignal()) != 0) return;
      std::size_t step = 0;
      w.err = w.io.Write(w.out, w.data + w.put, w.n - w.put, &step);
      if (w.err == EINTR) continue;
      if (w.err == 0 && step == 0) w.err = EIO;
      if (w.err != 0) return;
      w.put += step;
    }
  }
};

bool NotSupported(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

}  // namespace

bool Copier::CopyMapped(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                        const std::function<void(uint64_t)>& onBytes, CopyResult* r) {
  while (r->copied < size) {
    if (const int sig = InterruptSignal()) {
      *r = {CopyStatus::Interrupted, sig, r->copied};
      return true;
    }
    // Only what the file still holds is mapped: pages past its end would
    // raise SIGBUS.
    uint64_t fileSize = 0;
    if (const int err = io_.Stat(in, &fileSize, nullptr)) {
      *r = {CopyStatus::ReadFailed, err, r->copied};
      return true;
    }
    const uint64_t at = offset + r->copied;
    if (fileSize <= at) {
      *r = {CopyStatus::EndsEarly, 0, r->copied};
      return true;
    }
    const uint64_t base = at & ~(kPage - 1);
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>({size - r->copied, kMapWindow, fileSize - at}));
    const std::size_t length = static_cast<std::size_t>(at - base) + want;
    const void* view = nullptr;
    if (io_.MapRead(in, base, length, &view) != 0) {
      mapOk_ = false;
      return false;
    }
    MappedWrite w{io_, out, static_cast<const unsigned char*>(view) + (at - base), want};
    const bool whole = GuardBusErrors(&MappedWrite::Run, &w);
    if (io_.Unmap(view, length) != 0) mapOk_ = false;  // no more windows that might stay mapped
    // EFAULT: the kernel found a mapped page gone, as SIGBUS would.
    if (!whole || w.err == EFAULT) {
      *r = {CopyStatus::ReadFailed, EIO, r->copied + w.put};
      return true;
    }
    if (w.signal != 0) {
      *r = {CopyStatus::Interrupted, w.signal, r->copied + w.put};
      return true;
    }
    if (w.err != 0) {
      *r = {CopyStatus::WriteFailed, w.err, r->copied + w.put};
      return true;
    }
    r->copied += want;
    if (onBytes) onBytes(want);
    if (!mapOk_) return false;
  }
  return true;
}

CopyResult Copier::Copy(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                        const std::function<void(uint64_t)>& onBytes) {
  CopyResult r;
  // copy_file_range from an offset off a page boundary splits every page
  // and is about a quarter slower than writing from a mapped window.
  if (mapOk_ && offset % kPage != 0 && size >= kMapMinimum && CopyMapped(in, offset, size, out, onBytes, &r))
    return r;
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
