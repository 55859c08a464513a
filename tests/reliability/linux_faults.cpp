/*
 * Puts real faults into the system for the lifetime of an object: an immutable flag on a path, or
 * a small or read-only tmpfs. A failed setup is kept as text, and the destructor then undoes
 * nothing.
 */
#include "tests/reliability/linux_faults.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reltest {

namespace {

// 0 or the errno of the first failing step.
int SetImmutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    // Setting replaces the whole set of flags, so the others are carried over.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace

Immutable::Immutable(std::string path) : path_(std::move(path)) {
  if (const int error = SetImmutable(path_, true)) {
    failure_ = "cannot make " + path_ + " immutable: " + std::strerror(error);
  }
}

Immutable::~Immutable() {
  if (failure_.empty()) SetImmutable(path_, false);
}

TmpfsMount::TmpfsMount(std::string where, const std::string& options) : where_(std::move(where)) {
  unsigned long flags = MS_NOSUID | MS_NODEV;
  std::string data = options;
  if (options == "ro") {
    flags |= MS_RDONLY;
    data.clear();
  }
  if (::mount("tmpfs", where_.c_str(), "tmpfs", flags, data.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs (" + options + ") on " + where_ + ": " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts even while files there are still open.
  if (failure_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
}

}  // namespace reltest
