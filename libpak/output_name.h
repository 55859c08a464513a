// The one rule for the name of an entry's file: what `extract` writes,
// what `replace --from` looks for in the folder extract wrote, and what the
// page saves (alone or in its zip). If two of them named a file apart,
// replace --from would stop finding extract's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpak/audio.h"
#include "libpak/directory.h"
#include "libpak/extract_plan.h"
#include "libpak/inspector.h"
#include "libpak/names.h"

namespace libpak {

// The type that picks the extension: what the inspector found from the
// entry's first bytes (at either depth), Data when it could not tell.
ContentType NamingType(const Inspector& inspector, uint32_t position);

// The entry's safe file name (SafeFileName) with the extension of `type`
// (WithExtension).
std::string OutputName(const Entry& e, ContentType type, CodePage cp);

// A folder that holds nothing and ignores case or not: where the plan's
// --rename numbering is worked out without a folder at hand.
class EmptyFolder final : public NameLookup {
 public:
  explicit EmptyFolder(bool foldsCase) : foldsCase_(foldsCase) {}
  int Find(const std::string&, Found* found) override {
    *found = Found::Nothing;
    return 0;
  }
  int FoldsCase(bool* folds) override {
    *folds = foldsCase_;
    return 0;
  }

 private:
  bool foldsCase_;
};

// The plan of `candidates` as `extract --rename` makes it into an empty
// folder that ignores case or not: the names the files get.
Plan PlanIntoEmptyFolder(std::vector<PlanRow> candidates, bool foldsCase);

}  // namespace libpak
