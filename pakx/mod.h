// `pakx mod create|apply|info`: mods people can share (docs/mod-format.md),
// and the CLI definition of the three.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "libpak/names.h"

namespace pakx {

struct ModCreateOptions {
  std::vector<std::string> archives;  // ARCHIVE (with --from) or ORIGINAL MODDED
  std::string fromDir;
  std::string output;
  std::string name, description, author;
  CodePage codePage = CodePage::Windows1252;
};

struct ModApplyOptions {
  std::string archive;
  std::vector<std::string> mods;
  std::string output;     // -o: a new file; the archive is only read
  bool dryRun = false;
  bool backup = true;
  bool wait = true;
  CodePage codePage = CodePage::Windows1252;
};

int RunModCreate(const ModCreateOptions& o);
int RunModApply(const ModApplyOptions& o);
int RunModInfo(const std::string& mod, const std::string& archive, CodePage cp);

class ModCommand {
 public:
  ModCommand(CLI::App& app, const char* footer);
  bool Chosen() const { return cmd_->parsed(); }
  int Run(CodePage cp);

 private:
  CLI::App* cmd_;
  CLI::App* create_;
  CLI::App* apply_;
  CLI::App* info_;
  ModCreateOptions createOptions_;
  ModApplyOptions applyOptions_;
  bool noBackup_ = false, noWait_ = false;
  std::string infoMod_, infoArchive_;
};

}  // namespace pakx
