// `pakx restore` (ARCHIVE.orig back in place, the modded file kept) and
// `pakx rebuild` (the archive written again without its dead bytes); their
// command lines in mod_cli.cpp.
#pragma once

#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/names.h"

namespace pakx {

struct RestoreOptions {
  std::string archive;
  bool discard = false;  // the modded archive is not kept as ARCHIVE.modded
  bool force = false;    // restore a backup that looks stale
  bool wait = true;
  CodePage codePage = CodePage::Windows1252;
};
int RunRestore(const RestoreOptions& o);

struct RebuildOptions {
  std::string archive;
  std::string output;
  bool dryRun = false;
  bool backup = true;
  bool wait = true;
  CodePage codePage = CodePage::Windows1252;
};
int RunRebuild(const RebuildOptions& o);

}  // namespace pakx
