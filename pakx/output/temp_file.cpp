/*
 * Makes and cleans up the temporary files that output is written to, and sorts errno values into
 * those that call for another method and those that end the work. Create leaves either an unnamed
 * open file or a named one; NameIt can later link the former in. The OutputFolder is shared state:
 * it numbers the names and remembers a refusal of unnamed files.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/output/temp_file.h"

#include <cerrno>

#include "pakx/report.h"

namespace pakx {

namespace {
constexpr int kNameAttempts = 100;
}  // namespace

bool UnnamedUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL;
}
bool LinkUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM || err == ENOENT;
}
bool NoReplaceUnsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP; }
bool HardLinkUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM || err == EMLINK;
}
bool OutOfSpace(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}
bool StopsEverything(int err) { return OutOfSpace(err) || err == EROFS || err == io::kFolderMoved; }

std::string WriteFailure::Message() const { return err != 0 ? CannotMessage(verb, path, err) : text; }

std::string OutputFolder::TempName() { return stem_ + std::to_string(counter_++) + ".tmp"; }

int OutputFolder::CreateTemporary(std::string* name, io::Handle* h) {
  int err = EEXIST;
  // Only EEXIST leads to another try, under the next number; after 100 taken names the caller gets
  // EEXIST itself.
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    *name = TempName();
    err = io_.CreateAt(dir_, *name, h);
  }
  if (err != 0) *h = io::kNoHandle;
  return err;
}

int TempFile::Create(bool unnamed) {
  io::Io& io = folder_.io();
  if (unnamed && folder_.unnamedFiles) {
    const int err = io.CreateUnnamedAt(folder_.dir(), &handle_);
    if (err == 0) {
      unnamed_ = true;
      return 0;
    }
    handle_ = io::kNoHandle;
    if (!UnnamedUnsupported(err)) return err;
    // Later temporaries of this folder go straight to a named file; an error such as ENOSPC was
    // returned above and leaves the flag set.
    folder_.unnamedFiles = false;
  }
  std::string name;
  if (const int err = folder_.CreateTemporary(&name, &handle_)) return err;
  name_ = std::move(name);
  return 0;
}

int TempFile::Close() {
  if (handle_ == io::kNoHandle) return 0;
  const int err = folder_.io().Close(handle_);
  // Reset even when closing failed, so that Discard cannot close the same handle twice.
  handle_ = io::kNoHandle;
  return err;
}

int TempFile::NameIt() {
  int err = EEXIST;
  std::string name;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    name = folder_.TempName();
    err = folder_.io().LinkAt(handle_, folder_.dir(), name);
  }
  if (err == 0) {
    name_ = std::move(name);
    unnamed_ = false;  // named now, as any temporary
  }
  return err;
}

void TempFile::Discard() {
  Close();
  // An unnamed file has no name to unlink: closing it was enough.
  if (!name_.empty()) folder_.io().UnlinkAt(folder_.dir(), name_);
  name_.clear();
}

}  // namespace pakx
