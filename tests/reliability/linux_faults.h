// Real faults on Linux: immutable files and folders, small and read-only
// file systems. Each guard undoes its change when it goes; a test that
// cannot set one up (not root, no mount permission) skips with the reason.
#pragma once

#include <string>

namespace reltest {

// chattr +i for the guard's lifetime: nobody, root included, may write,
// create in, rename or delete it.
class Immutable {
 public:
  explicit Immutable(std::string path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // Empty when set, else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
};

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
