#include "pakx/output/commit.h"

#include <cerrno>

#include "pakx/interrupt.h"

namespace pakx {

namespace {

using Outcome = Committed::Outcome;

// Gives the file `from` the name `to` unless `to` is taken (EEXIST),
// without replacing anything. secondName: a hard link first, so that
// `from` keeps its name (*linked); else a move first, and a hard link only
// where moves cannot refuse to replace (`from` then unlinked). Last, where
// neither is to be had: look, then move; only another program writing `to`
// between the two calls can lose its file. *verb: the step that failed.
int NameWithoutReplacing(OutputFolder& folder, const std::string& from, const std::string& to, bool secondName,
                         bool* linked, const char** verb) {
  io::Io& io = folder.io();
  const io::Handle dir = folder.dir();
  *linked = false;
  auto link = [&](bool* tried) {
    *tried = false;
    if (!folder.hardLinks) return 0;
    *tried = true;
    *verb = "link";
    const int err = io.HardLinkAt(dir, from, to);
    if (err == 0) *linked = true;
    if (!HardLinkUnsupported(err)) return err;
    folder.hardLinks = false;
    *tried = false;
    return 0;
  };
  bool tried = false;
  if (secondName) {
    if (const int err = link(&tried); tried) return err;
  }
  *verb = "rename";
  if (folder.noReplaceMoves) {
    const int err = io.RenameNoReplaceAt(dir, from, to);
    if (!NoReplaceUnsupported(err)) return err;
    folder.noReplaceMoves = false;
  }
  if (!secondName) {
    if (const int err = link(&tried); tried) return err;
  }
  *verb = "rename";
  const int err = io.StatAt(dir, to, nullptr);
  if (err == 0) return EEXIST;
  if (err != ENOENT) return err;
  return io.RenameAt(dir, from, to);
}

Committed Fail(TempFile& temp, const char* verb, int err, Outcome outcome = Outcome::Failed) {
  temp.Discard();
  return {outcome, err, verb, false};
}

}  // namespace

Committed Commit(TempFile& temp, const std::string& name, CommitMode mode, const std::string& backup) {
  OutputFolder& folder = temp.folder();
  io::Io& io = folder.io();
  const io::Handle dir = folder.dir();
  if (temp.unnamed()) {
    int err = io.LinkAt(temp.handle(), dir, name);
    if (err == 0) {
      // Named at once: nothing was there to replace or keep.
      temp.Named();
      if (const int closed = temp.Close()) {
        io.UnlinkAt(dir, name);
        return Fail(temp, "write", closed);
      }
      return {};
    }
    // A name that is there can only be replaced by a rename: a temporary
    // name first.
    if (err == EEXIST && mode != CommitMode::New) err = temp.NameIt();
    if (err == EEXIST) return Fail(temp, "create", err, Outcome::NameTaken);
    if (err != 0 && LinkUnsupported(err)) {
      folder.unnamedFiles = false;
      return Fail(temp, "create", err, Outcome::NameLater);
    }
    if (err != 0) return Fail(temp, "create", err);
  }
  if (const int closed = temp.Close()) return Fail(temp, "write", closed);
  Committed done;
  if (mode == CommitMode::New) {
    bool linked = false;
    const char* verb = "";
    const int err = NameWithoutReplacing(folder, temp.name(), name, false, &linked, &verb);
    if (err == EEXIST) return Fail(temp, "create", err, Outcome::NameTaken);
    if (err != 0) return Fail(temp, "create", err);
    // Named now and complete: the temporary is only a second name of the
    // same file, and failing to drop it does not undo the file. Tried twice.
    if (linked && io.UnlinkAt(dir, temp.name()) != 0) io.UnlinkAt(dir, temp.name());
    temp.Named();
    return done;
  }
  bool linked = false;
  bool kept = false;
  if (mode == CommitMode::ReplaceKeepingBackup) {
    const char* verb = "";
    const int err = NameWithoutReplacing(folder, name, backup, true, &linked, &verb);
    if (err == EEXIST) {
      done.outcome = Outcome::BackupTaken;
      return done;  // the temporary stays: the caller may go on with Replace
    }
    if (err != 0) return Fail(temp, verb, err);
    kept = true;
    done.backupMoved = !linked;
  }
  auto undoBackup = [&] {
    if (!kept) return;
    if (linked) io.UnlinkAt(dir, backup);
    else io.RenameAt(dir, backup, name);  // moved there for want of hard links: back under its own name
  };
  if (kept) {
    if (const int sig = InterruptSignal()) {
      undoBackup();
      return Fail(temp, "create", sig, Outcome::Interrupted);
    }
  }
  if (const int err = io.RenameAt(dir, temp.name(), name)) {
    undoBackup();
    return Fail(temp, "create", err);
  }
  temp.Named();
  return done;
}

}  // namespace pakx
