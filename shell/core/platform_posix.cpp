// POSIX backend of the file seam. Errors are mapped to the Windows codes
// the Windows backend reports, so both builds behave and test alike.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shell/core/file_api.h"

namespace sysio {

namespace {

// Windows tells a missing file (2) from a missing folder on the way (3);
// POSIX says ENOENT for both, so look at the parent.
uint32_t NotFoundCode(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  // Without a slash, or with only the leading one, there is no named folder to check.
  if (slash == std::string::npos || slash == 0) return kFileNotFound;
  struct stat st;
  const std::string parent = path.substr(0, slash);
  // A missing /a/b makes /a/b/c.pak report 3; if /a/b is a folder and just c.pak is missing, the
  // answer is 2.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kPathNotFound;
  return kFileNotFound;
}

// Several errno values share one code, and a value without a case becomes kGenFailure, such as
// ESPIPE from a seek on a pipe.
uint32_t MapErrno(int error) {
  switch (error) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kAccessDenied;
    case EROFS: return kWriteProtect;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case ETXTBSY:
    case EBUSY: return kSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kDiskFull;
    case EINVAL: return kInvalidParameter;
    case ENAMETOOLONG: return kFilenameTooLong;
    case EIO: return kIoDevice;
    default: return kGenFailure;
  }
}

// Takes the errno value as an argument because the stat inside NotFoundCode may overwrite errno.
uint32_t OpenCode(const std::string& path, int error) {
  return error == ENOENT ? NotFoundCode(path) : MapErrno(error);
}

class PosixFileApi final : public FileApi {
 public:
  uint32_t OpenExisting(const std::string& path, Handle* handle) override {
    // Read access only: the archive is never written, and a read-only or
    // protected archive must still open.
    return OpenWith(path, O_RDONLY, handle);
  }

  // O_TRUNC empties the file during the open itself, so a check that it is not the source must
  // come before this call, as in SaveEntry.
  uint32_t CreateOrEmpty(const std::string& path, Handle* handle) override {
    return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC, handle);
  }

  uint32_t StandardHandle(StdStream stream, Handle* handle) override {
    *handle = stream == StdStream::Input ? STDIN_FILENO : stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    return kOk;
  }

  uint32_t Seek(Handle handle, int32_t distance) override {
    if (::lseek(static_cast<int>(handle), static_cast<off_t>(distance), SEEK_SET) >= 0) return kOk;
    if (errno == EINVAL && distance < 0) return kNegativeSeek;
    return MapErrno(errno);
  }

  // End of file is success with *done at 0. A failure leaves *done untouched, so ReadBytes zeroes
  // it first.
  uint32_t Read(Handle handle, void* buffer, uint32_t size, uint32_t* done) override {
    ssize_t n;
    do {
      n = ::read(static_cast<int>(handle), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return MapErrno(errno);
    *done = static_cast<uint32_t>(n);
    return kOk;
  }

  // May accept fewer bytes than size and still return kOk; the caller compares *done with what it
  // asked for.
  uint32_t Write(Handle handle, const void* buffer, uint32_t size, uint32_t* done) override {
    ssize_t n;
    do {
      n = ::write(static_cast<int>(handle), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return MapErrno(errno);
    *done = static_cast<uint32_t>(n);
    return kOk;
  }

  uint32_t Close(Handle handle) override {
    return ::close(static_cast<int>(handle)) == 0 ? kOk : MapErrno(errno);
  }

  // stat follows symbolic links, so a link to the open file matches, and so does a second hard
  // link.
  bool IsSameFile(Handle handle, const std::string& path) override {
    struct stat open, named;
    if (::fstat(static_cast<int>(handle), &open) != 0) return false;
    if (::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  }

 private:
  static uint32_t OpenWith(const std::string& path, int flags, Handle* handle) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return OpenCode(path, errno);
    *handle = fd;
    return kOk;
  }
};

}  // namespace

FileApi& SystemFileApi() {
  static PosixFileApi api;
  return api;
}

// With the image loaded at 0x400000, address 0x401234 gives 0x1234. When no image is found the
// full address comes back unchanged.
std::uintptr_t ImageOffsetOf(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return reinterpret_cast<std::uintptr_t>(address);
  }
  return reinterpret_cast<std::uintptr_t>(address) -
         reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// write may take only part of the text, so at counts the bytes accepted and the loop sends the
// rest.
void WriteStandardError(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
}

void EndProcess(uint32_t exitCode) {
  // _exit runs no atexit handlers or static destructors and flushes no stdio buffers, hence the
  // flush first. A parent process sees the low 8 bits of the code: 1117 arrives as 93.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exitCode));
}

}  // namespace sysio
