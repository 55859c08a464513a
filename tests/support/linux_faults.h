// Real faults on Linux: small and read-only file systems (unwritable files
// and folders: tests/support/unwritable.h). The guard undoes its change when
// it goes; a test that cannot set one up (no mount permission) skips with the
// reason.
#pragma once

#include <string>

namespace reltest {

// A tmpfs mounted on an existing, empty folder for the guard's lifetime.
class TmpfsMount {
 public:
  // `options` as for mount -o, e.g. "size=16k" or "ro".
  TmpfsMount(std::string where, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& failure() const { return failure_; }

 private:
  std::string where_;
  std::string failure_;
};

}  // namespace reltest
