/*
 * Mounts in the constructor and stores a failure as text instead of throwing; the destructor
 * unmounts only if that text is empty.
 */
#include "tests/support/linux_faults.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace reltest {

TmpfsMount::TmpfsMount(std::string where, const std::string& options) : where_(std::move(where)) {
  unsigned long flags = MS_NOSUID | MS_NODEV;
  std::string data = options;
  if (options == "ro") {
    flags |= MS_RDONLY;
    // Read-only is a mount flag here, so no option text is passed.
    data.clear();
  }
  if (::mount("tmpfs", where_.c_str(), "tmpfs", flags, data.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs (" + options + ") on " + where_ + ": " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // A lazy detach works even while files on the mount are open.
  if (failure_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
}

}  // namespace reltest
