#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pakx/interrupt.h"

namespace pakx {

namespace {

// Kernel copies go in slices so an interrupt is seen within one slice, and
// a reader of what was copied (the rewrite's read-back) follows closely.
constexpr uint64_t kKernelSlice = 8ull << 20;
constexpr std::size_t kBufferSize = 1u << 20;
constexpr uint64_t kPage = 4096;
constexpr std::size_t kMapWindow = 1u << 20;
// Small enough that a few threads' buffers stay far below the directory's
// memory, large enough that a read costs little more than its copy.
constexpr std::size_t kCompareBlock = 256u << 10;
// Below this a window costs more than copy_file_range's split pages.
constexpr uint64_t kMapMinimum = 64u << 10;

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
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>({size - r->copied, kMapWindow, fileSize - at}));
    std::size_t put = 0;
    int err = 0, signal = 0;
    auto write = [&](const unsigned char* bytes) { err = io::WriteFully(io_, out, bytes, want, &put, &signal); };
    const io::MapRun run = io::RunMapped(io_, in, at, want, write, &mapOk_);
    if (run == io::MapRun::Refused) {
      mapOk_ = false;
      return false;
    }
    // EFAULT: the kernel found a mapped page gone, as SIGBUS would.
    if (run == io::MapRun::PageLost || err == EFAULT) {
      *r = {CopyStatus::ReadFailed, EIO, r->copied + put};
      return true;
    }
    if (signal != 0) {
      *r = {CopyStatus::Interrupted, signal, r->copied + put};
      return true;
    }
    if (err != 0) {
      *r = {CopyStatus::WriteFailed, err, r->copied + put};
      return true;
    }
    r->copied += want;
    if (onBytes) onBytes(want);
    if (!mapOk_) return false;
  }
  return true;
}

CopyResult Copier::Copy(io::Handle in, uint64_t offset, uint64_t size, io::Handle out,
                        const std::function<void(uint64_t)>& onBytes, uint64_t outAt) {
  CopyResult r;
  // copy_file_range from an offset off the output's place within a page
  // splits every page and is about a quarter slower than writing from a
  // mapped window.
  if (mapOk_ && offset % kPage != outAt % kPage && size >= kMapMinimum && CopyMapped(in, offset, size, out, onBytes, &r))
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
      std::size_t put = 0;
      int signal = 0;
      err = io::WriteFully(io_, out, buffer_.data(), done, &put, &signal);
      if (signal != 0) return {CopyStatus::Interrupted, signal, r.copied + put};
      if (err != 0) return {CopyStatus::WriteFailed, err, r.copied + put};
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

int CompareBytes(io::Io& io, io::Handle a, uint64_t at, io::Handle b, uint64_t bt, uint64_t n, bool* equal,
                 int* which, std::vector<unsigned char>* bufA, std::vector<unsigned char>* bufB) {
  std::vector<unsigned char> ownA, ownB;
  if (bufA == nullptr) bufA = &ownA;
  if (bufB == nullptr) bufB = &ownB;
  bufA->resize(kCompareBlock);
  bufB->resize(kCompareBlock);
  *equal = true;
  for (uint64_t done = 0; done < n;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n - done, kCompareBlock));
    std::size_t gotA = 0, gotB = 0;
    if (const int err = io::ReadFully(io, a, bufA->data(), want, at + done, &gotA)) {
      *which = 0;
      return err;
    }
    if (const int err = io::ReadFully(io, b, bufB->data(), want, bt + done, &gotB)) {
      *which = 1;
      return err;
    }
    if (gotA != want || gotB != want || std::memcmp(bufA->data(), bufB->data(), want) != 0) {
      *equal = false;
      return 0;
    }
    done += want;
  }
  return 0;
}

}  // namespace pakx
