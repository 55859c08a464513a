#include "pakx/io.h"

#include <cerrno>
#include <cstring>

namespace pakx::io {

namespace {
Io* installed = nullptr;
}

Io& Current() { return installed ? *installed : System(); }

Io* Install(Io* io) {
  Io* previous = installed;
  installed = io;
  return previous;
}

std::string ErrorText(int err) {
  // Fixed texts for what users meet most, so every C library says the same.
  switch (err) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case ENOSPC: return "No space left on device";
    case EISDIR: return "Is a directory";
    case ENOTDIR: return "Not a directory";
    case EROFS: return "Read-only file system";
    case EIO: return "Input/output error";
    case EPERM: return "Operation not permitted";
    default: return std::strerror(err);
  }
}

int ReadFully(Io& io, Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    std::size_t step = 0;
    const int err = io.ReadAt(h, p + got, n - got, offset + got, &step);
    if (err == EINTR) continue;
    if (err != 0) {
      *done = got;
      return err;
    }
    if (step == 0) break;  // end of file
    got += step;
  }
  *done = got;
  return 0;
}

int WriteFully(Io& io, Handle h, const void* buf, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  std::size_t put = 0;
  while (put < n) {
    std::size_t step = 0;
    const int err = io.Write(h, p + put, n - put, &step);
    if (err == EINTR) continue;
    if (err != 0) return err;
    // A write that takes nothing and reports nothing would loop forever.
    if (step == 0) return EIO;
    put += step;
  }
  return 0;
}

}  // namespace pakx::io
