// Every temporary pakx makes in an output folder, and what the folder's
// file system turned down, read from the OutputFolder that learnt it.
//
// A temporary is unnamed (O_TMPFILE: it vanishes if pakx dies before it is
// linked in) where the folder allows and the writer asks for it, else a
// named ".pakx-<stem>-<n>.tmp" that no safe file name can be. Whatever is
// left of it when the TempFile goes out of scope is closed and removed:
// only commit.h gives it its final name.
#pragma once

#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/io.h"
#include "pakx/output/folder.h"

namespace pakx {

// ---- what an errno says about the folder (the only copies) ----

// O_TMPFILE is not to be had here: use a named temporary.
bool UnnamedUnsupported(int err);
// An unnamed file cannot be linked in here after all.
bool LinkUnsupported(int err);
// The file system cannot rename without replacing.
bool NoReplaceUnsupported(int err);
// The file system has no second names (hard links).
bool HardLinkUnsupported(int err);
// Output errors for want of space: with several writers, maybe only the
// space that rows after this one held.
bool OutOfSpace(int err);
// Output errors after which every further file would fail the same way.
bool StopsEverything(int err);

// What went wrong in one step of writing a file: "cannot <verb> '<path>':
// <errno>", or, where no system call failed (err 0), `text` says what did.
// One value per step; the command words it once (WriteFailure::Message).
struct WriteFailure {
  std::string verb;
  std::string path;
  int err = 0;
  std::string text;
  int signal = 0;      // an interrupt ended the step: exit 128 + signal
  bool whole = false;  // `text` is the whole message: nothing is to be added

  static WriteFailure Cannot(std::string verb, std::string path, int err) {
    return {std::move(verb), std::move(path), err, {}, 0, false};
  }
  static WriteFailure Said(std::string text, bool whole = false) { return {{}, {}, 0, std::move(text), 0, whole}; }
  static WriteFailure Interrupted(int signal) { return {{}, {}, 0, {}, signal, false}; }
  std::string Message() const;
};

class TempFile {
 public:
  explicit TempFile(OutputFolder& folder) : folder_(folder) {}
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates it: unnamed when `unnamed` and the folder has not turned that
  // down (then remembers that it did), else named. 0 or errno.
  int Create(bool unnamed);
  io::Handle handle() const { return handle_; }
  bool unnamed() const { return unnamed_; }
  // The named temporary ("" when there is none, or it has its final name).
  const std::string& name() const { return name_; }
  OutputFolder& folder() const { return folder_; }
  // Closes the handle (errors of delayed writes show here); 0 or errno.
  int Close();
  // Gives the unnamed file a fresh temporary name (to rename it over a
  // file that is there): a named temporary from then on. 0 or errno.
  int NameIt();
  // The file has its final name, or its temporary name is only a second
  // name of it: nothing of it is ours to remove any more.
  void Named() { name_.clear(); }
  // Closes and removes whatever is left.
  void Discard();

 private:
  OutputFolder& folder_;
  io::Handle handle_ = io::kNoHandle;
  bool unnamed_ = false;
  std::string name_;
};

}  // namespace pakx
