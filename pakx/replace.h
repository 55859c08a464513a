// `pakx replace`: entries' data replaced by files, the archive rewritten
// so that nothing is lost whatever happens (rewrite.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/names.h"
#include "pakx/convert_replacement.h"
#include "pakx/io.h"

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
// One entry's new data as `replace --from` would put it in: the folder's
// file, or the temporary it was converted into.
struct FolderChange {
  uint32_t entry = 0;  // position in the directory
  io::Handle handle = io::kNoHandle;
  uint64_t size = 0;
  std::string path;  // the folder's file, for messages
};
// The files of the folder `o.fromDir` that `extract` wrote, matched,
// checked and converted as `replace --from` does (conversions' temporaries
// in `folder`), given to `use` while they are open; the temporaries are
// removed after. What matches nothing is said on `out`; `problems`: every
// refusal (then kExitPartial, `use` not called); `lines`: what replace says
// of the conversions once written. 0, use's code, or the exit code.
int ReplacementsFromFolder(const ArchiveFile& a, const ReplaceOptions& o, const std::string& folder, Output* out,
                           std::vector<std::string>* problems, std::vector<std::string>* lines,
                           const std::function<int(const std::vector<FolderChange>&)>& use);

}  // namespace pakx
