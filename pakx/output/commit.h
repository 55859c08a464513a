// The last step of writing a file: a finished TempFile takes its name.
//
//   New                   never replaces: unnamed, linked in (EEXIST when
//                         the name is taken); named, moved without
//                         replacing (rename with no-replace, else a hard
//                         link and unlink, else look, then rename)
//   Replace               renamed over what is there (an unnamed file gets a
//                         temporary name first)
//   ReplaceKeepingBackup  the file under the name keeps a second name
//                         first (a hard link, else moved there without
//                         replacing, else look, then rename), then Replace;
//                         should that fail, the backup is undone
//
// What the folder's file system turns down is remembered in its
// OutputFolder and not asked again.
#pragma once

#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/output/temp_file.h"

namespace pakx {

enum class CommitMode { New, Replace, ReplaceKeepingBackup };

struct Committed {
  enum class Outcome {
    Done,
    Failed,       // `err` and `verb` say what failed; nothing is left
    NameTaken,    // New: the name appeared meanwhile (the other file is kept)
    NameLater,    // New, unnamed: the folder cannot name unnamed files after
                  // all; nothing is left, write again into a new TempFile
    BackupTaken,  // ReplaceKeepingBackup: the backup's name is there already;
                  // nothing was done
    Interrupted,  // after the backup, before the rename: undone; `err` the signal
  };
  Outcome outcome = Outcome::Done;
  int err = 0;
  const char* verb = "";  // "create", "write", "link" or "rename"
  bool backupMoved = false;  // the backup is the old file moved, not linked
};

// `temp` is closed in any case (errors of delayed writes fail the commit);
// after Done nothing of it is left to remove. `backup`: the name of the
// second name for ReplaceKeepingBackup.
Committed Commit(TempFile& temp, const std::string& name, CommitMode mode, const std::string& backup = {});

}  // namespace pakx
