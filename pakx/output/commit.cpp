#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/output/commit.h"

#include <cerrno>
#include <optional>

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

// An unnamed file linked in under `name`, or given a temporary name to be
// renamed over what is there (then nothing: go on as with a named one).
std::optional<Committed> LinkUnnamed(TempFile& temp, const std::string& name, CommitMode mode) {
  OutputFolder& folder = temp.folder();
  io::Io& io = folder.io();
  int err = io.LinkAt(temp.handle(), folder.dir(), name);
  if (err == 0) {
    // Named at once: nothing was there to replace or keep.
    temp.Named();
    if (const int closed = temp.Close()) {
      io.UnlinkAt(folder.dir(), name);
      return Fail(temp, "write", closed);
    }
    return Committed{};
  }
  // A name that is there can only be replaced by a rename.
  if (err == EEXIST && mode != CommitMode::New) err = temp.NameIt();
  if (err == 0) return std::nullopt;
  if (err == EEXIST) return Fail(temp, "create", err, Outcome::NameTaken);
  if (LinkUnsupported(err)) {
    folder.unnamedFiles = false;
    return Fail(temp, "create", err, Outcome::NameLater);
  }
  return Fail(temp, "create", err);
}

Committed MoveNew(TempFile& temp, const std::string& name) {
  OutputFolder& folder = temp.folder();
  bool linked = false;
  const char* verb = "";
  const int err = NameWithoutReplacing(folder, temp.name(), name, false, &linked, &verb);
  if (err == EEXIST) return Fail(temp, "create", err, Outcome::NameTaken);
  if (err != 0) return Fail(temp, "create", err);
  // Named now and complete: the temporary is only a second name of the
  // same file, and failing to drop it does not undo the file. Tried twice.
  if (linked && folder.io().UnlinkAt(folder.dir(), temp.name()) != 0) folder.io().UnlinkAt(folder.dir(), temp.name());
  temp.Named();
  return {};
}

// Renamed over `name`; with `backup` not empty, what is there keeps that
// second name first, undone should the rename fail or an interrupt come.
Committed MoveOver(TempFile& temp, const std::string& name, const std::string& backup) {
  OutputFolder& folder = temp.folder();
  io::Io& io = folder.io();
  const io::Handle dir = folder.dir();
  Committed done;
  bool linked = false;
  if (!backup.empty()) {
    const char* verb = "";
    const int err = NameWithoutReplacing(folder, name, backup, true, &linked, &verb);
    if (err == EEXIST) {
      done.outcome = Outcome::BackupTaken;
      return done;  // the temporary stays: the caller may go on with Replace
    }
    if (err != 0) return Fail(temp, verb, err);
    done.backupMoved = !linked;
  }
  auto undoBackup = [&] {
    if (backup.empty()) return;
    if (linked) io.UnlinkAt(dir, backup);
    else io.RenameAt(dir, backup, name);  // moved there for want of hard links: back under its own name
  };
  if (const int sig = backup.empty() ? 0 : InterruptSignal()) {
    undoBackup();
    return Fail(temp, "create", sig, Outcome::Interrupted);
  }
  if (const int err = io.RenameAt(dir, temp.name(), name)) {
    undoBackup();
    return Fail(temp, "create", err);
  }
  temp.Named();
  return done;
}

}  // namespace

Committed Commit(TempFile& temp, const std::string& name, CommitMode mode, const std::string& backup) {
  if (temp.unnamed()) {
    if (std::optional<Committed> linked = LinkUnnamed(temp, name, mode)) return *linked;
  }
  if (const int closed = temp.Close()) return Fail(temp, "write", closed);
  if (mode == CommitMode::New) return MoveNew(temp, name);
  return MoveOver(temp, name, mode == CommitMode::ReplaceKeepingBackup ? backup : std::string());
}

}  // namespace pakx
