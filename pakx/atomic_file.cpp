#include "pakx/atomic_file.h"

#include <cerrno>
#include <chrono>

#include "pakx/report.h"

namespace pakx {

namespace {

constexpr int kNameAttempts = 100;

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

}  // namespace

OutputFolder::OutputFolder(io::Io& io, io::Handle dir, std::string path)
    : io_(io),
      dir_(dir),
      path_(std::move(path)),
      stem_(".pakx-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-") {}

std::string OutputFolder::Shown(const std::string& name) const { return io::JoinPath(path_, name); }

std::string OutputFolder::TempName() { return stem_ + std::to_string(counter_++) + ".tmp"; }

int OutputFolder::CreateTemporary(std::string* name, io::Handle* h) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    *name = TempName();
    err = io_.CreateAt(dir_, *name, h);
  }
  if (err != 0) *h = io::kNoHandle;
  return err;
}

AtomicFile::AtomicFile(OutputFolder& folder, const std::string& name, Mode mode)
    : folder_(folder), name_(name), mode_(mode) {}

AtomicFile::~AtomicFile() { Discard(); }

int AtomicFile::Fail(const char* verb, int err) {
  error_ = err;
  message_ = CannotMessage(verb, folder_.Shown(name_), err);
  return err;
}

int AtomicFile::Create() {
  io::Io& io = folder_.io();
  if (folder_.unnamedFiles) {
    const int err = io.CreateUnnamedAt(folder_.dir(), &handle_);
    if (err == 0) {
      unnamed_ = true;
      return 0;
    }
    handle_ = io::kNoHandle;
    if (!UnnamedUnsupported(err)) return Fail("create", err);
    folder_.unnamedFiles = false;
  }
  // The temporary is ours to name: the message names the file it was for.
  std::string temp;
  if (const int err = folder_.CreateTemporary(&temp, &handle_)) return Fail("create", err);
  temp_ = std::move(temp);
  return 0;
}

void AtomicFile::Discard() {
  io::Io& io = folder_.io();
  if (handle_ != io::kNoHandle) io.Close(handle_);
  handle_ = io::kNoHandle;
  if (!temp_.empty()) io.UnlinkAt(folder_.dir(), temp_);
  temp_.clear();
}

int AtomicFile::LinkUnnamed() {
  io::Io& io = folder_.io();
  int err = io.LinkAt(handle_, folder_.dir(), name_);
  if (err != EEXIST || mode_ != Mode::Replace) return err;
  // A name that is there can only be replaced by a rename: link a
  // temporary first.
  std::string temp;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    temp = folder_.TempName();
    err = io.LinkAt(handle_, folder_.dir(), temp);
  }
  if (err == 0) temp_ = std::move(temp);
  return err;
}

int AtomicFile::MoveTemporary() {
  io::Io& io = folder_.io();
  const io::Handle dir = folder_.dir();
  if (mode_ == Mode::Replace) return io.RenameAt(dir, temp_, name_);
  if (folder_.noReplaceMoves) {
    const int err = io.RenameNoReplaceAt(dir, temp_, name_);
    if (!NoReplaceUnsupported(err)) return err;
    folder_.noReplaceMoves = false;
  }
  if (folder_.hardLinks) {
    const int err = io.HardLinkAt(dir, temp_, name_);
    if (err == 0) {
      // Named now and complete: the temporary is only a second name of the
      // same file, and failing to drop it does not undo the extraction.
      secondName_ = io.UnlinkAt(dir, temp_) != 0;
      return 0;
    }
    if (!HardLinkUnsupported(err)) return err;
    folder_.hardLinks = false;
  }
  // Neither: look, then move. Only another program writing the name in
  // between these two calls can lose its file.
  const int err = io.StatAt(dir, name_, nullptr);
  if (err == 0) return EEXIST;
  if (err != ENOENT) return err;
  return io.RenameAt(dir, temp_, name_);
}

AtomicFile::Outcome AtomicFile::Commit() {
  io::Io& io = folder_.io();
  const io::Handle dir = folder_.dir();
  bool named = false;  // the final name is ours now
  if (unnamed_) {
    const int err = LinkUnnamed();
    if (err != 0 && temp_.empty()) {
      io.Close(handle_);
      handle_ = io::kNoHandle;
      if (err == EEXIST) {
        Fail("create", err);
        return Outcome::NameTaken;
      }
      if (LinkUnsupported(err)) {
        folder_.unnamedFiles = false;
        return Outcome::NameLater;
      }
      Fail("create", err);
      return Outcome::Failed;
    }
    named = temp_.empty();
  }
  const int closeErr = io.Close(handle_);
  handle_ = io::kNoHandle;
  if (closeErr != 0) {
    Fail("write", closeErr);
    if (named) io.UnlinkAt(dir, name_);
    Discard();
    return Outcome::Failed;
  }
  if (named) return Outcome::Done;
  const int err = unnamed_ ? io.RenameAt(dir, temp_, name_) : MoveTemporary();
  if (err == 0) {
    if (secondName_) io.UnlinkAt(dir, temp_);  // once more; the file is done either way
    temp_.clear();
    return Outcome::Done;
  }
  if (err == EEXIST) {
    Fail("create", err);
    Discard();
    return Outcome::NameTaken;
  }
  // The temporary is gone after Discard: say what could not be made.
  Fail("create", err);
  Discard();
  return Outcome::Failed;
}

}  // namespace pakx
