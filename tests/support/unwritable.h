// Makes a file or folder unwritable for this process while the guard
// lives (Linux). Root ignores permission bits, so as root it is made
// immutable (chattr +i: nobody may write, create in, rename or delete it);
// otherwise its write permission is taken away.
#pragma once

#include <string>

namespace paktest {

class Unwritable {
 public:
  explicit Unwritable(std::string path);
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  // Empty when set, else why not (a test skips with it).
  const std::string& failure() const { return failure_; }
  // The system's text for what a write meets: "Operation not permitted"
  // for an immutable file, "Permission denied" for a read-only one.
  const char* writeError() const;

 private:
  std::string path_;
  std::string failure_;
  bool immutable_ = false;
  unsigned mode_ = 0;  // the permission bits to put back
};

}  // namespace paktest
