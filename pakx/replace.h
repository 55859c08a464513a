// `pakx replace`: entries' data replaced by files, the archive rewritten
// so that nothing is lost whatever happens (rewrite.h).
#pragma once

#include <string>
#include <vector>

#include "libpak/names.h"
#include "pakx/convert_replacement.h"

namespace pakx {

struct ReplaceOptions {
  std::string archive;
  std::vector<std::string> pairs;  // SELECTOR=FILE
  std::string fromDir;             // or: a folder that `pakx extract` wrote
  std::string output;              // -o: a new file; the archive is only read
  bool overwrite = false;          // -o may name an existing regular file
  bool force = false;              // accept audio mismatches (channels, rate)
  bool backup = true;              // in place: keep ARCHIVE.orig
  bool wait = true;                // for another pakx changing the archive; else refuse
  bool quiet = false;              // no progress line
  CodePage codePage = CodePage::Windows1252;
  ConvertChoices convert;          // a file not in its entry's format is converted to it
};

// The process exit code: 0 done (or nothing to change), 1 refused or
// failed (nothing changed), 2 usage, 3 archive unreadable, 128+N interrupted.
int RunReplace(const ReplaceOptions& options);

struct ArchiveFile;
class Output;
// The files of a folder that `extract` wrote, matched to entries as
// `replace --from` matches them: (entry position, path) pairs; what matches
// nothing is said on `out`. 0 or the exit code, reported.
int FolderReplacements(const ArchiveFile& a, const std::string& dir, CodePage cp,
                       std::vector<std::pair<uint32_t, std::string>>* found, Output* out);

}  // namespace pakx
