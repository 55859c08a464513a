// `pakx mod create|apply|info`: mods people can share (docs/mod-format.md);
// their command line in mod_cli.cpp.
#pragma once

#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/names.h"
#include "pakx/convert_replacement.h"

namespace pakx {

struct ModCreateOptions {
  std::string archive;  // the original
  std::string modded;   // or, with fromDir, ""
  std::string fromDir;
  std::string output;
  std::string name, description, author;
  CodePage codePage = CodePage::Windows1252;
  bool quiet = false;     // no progress line
  ConvertChoices convert; // --from: a file not in its entry's format is converted, as replace does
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

}  // namespace pakx
