/*
 * Takes write access away in the constructor and gives it back in the destructor, by the immutable
 * flag for root and by permission bits for others. A failed attempt is kept as text, and nothing
 * is then undone.
 */
#include "tests/support/unwritable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace paktest {

namespace {

// 0 or the errno of the first failing step.
int SetImmutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = 0;
  // The flags are read first so that the others survive the write.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace

Unwritable::Unwritable(std::string path) : path_(std::move(path)) {
  if (::geteuid() == 0) {
    if (const int error = SetImmutable(path_, true)) {
      failure_ = "cannot make " + path_ + " immutable: " + std::strerror(error);
    } else {
      immutable_ = true;
    }
    return;
  }
  struct stat st;
  // The mask clears the three write bits: 0644 becomes 0444.
  if (::stat(path_.c_str(), &st) != 0 || ::chmod(path_.c_str(), st.st_mode & 07555) != 0) {
    failure_ = "cannot make " + path_ + " read-only: " + std::strerror(errno);
    return;
  }
  mode_ = st.st_mode & 07777;
}

Unwritable::~Unwritable() {
  if (!failure_.empty()) return;
  if (immutable_) {
    SetImmutable(path_, false);
  } else {
    ::chmod(path_.c_str(), mode_);
  }
}

// The two ways of blocking a write fail with different errnos.
const char* Unwritable::writeError() const { return std::strerror(immutable_ ? EPERM : EACCES); }

}  // namespace paktest
