// File names for saving entries from the page: the safe name with the
// extension of the entry's content, made unique the way
// `pakx extract --rename` does into an empty folder.
#pragma once

#include <string>
#include <vector>

#include "pakx/audio.h"
#include "pakx/directory.h"
#include "pakx/names.h"

namespace gmeweb {

// SafeFileName + WithExtension.
std::string SaveName(const pakx::Entry& e, pakx::ContentType type, pakx::CodePage cp);

struct NamedEntry {
  uint32_t position = 0;  // into Directory::entries
  pakx::ContentType type = pakx::ContentType::Data;
};

// One name per item, in order. The first item with a name keeps it; each
// later one gets the lowest "name_N.ext" that no item's own name and no
// earlier new name takes. Names that differ only in ASCII case count as
// the same, so the set unpacks whole on case-insensitive file systems too.
std::vector<std::string> UniqueSaveNames(const pakx::Directory& dir, const std::vector<NamedEntry>& items,
                                         pakx::CodePage cp);

}  // namespace gmeweb
