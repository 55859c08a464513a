// `pakx restore` (ARCHIVE.orig back in place, the modded file kept) and
// `pakx rebuild` (the archive written again without its dead bytes), with
// their CLI definitions.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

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

class RestoreCommand {
 public:
  RestoreCommand(CLI::App& app, const char* footer);
  bool Chosen() const { return restore_->parsed() || rebuild_->parsed(); }
  int Run(CodePage cp);

 private:
  CLI::App* restore_;
  CLI::App* rebuild_;
  RestoreOptions restoreOptions_;
  RebuildOptions rebuildOptions_;
  bool noWait_ = false, noBackup_ = false;
};

}  // namespace pakx
