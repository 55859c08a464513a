// File names for saving entries from the page: the safe name with the
// extension of the entry's content, made unique by pakx's extraction plan
// as `pakx extract --rename` does into an empty folder.
#pragma once

#include <string>
#include <vector>

#include "libpak/audio.h"
#include "libpak/directory.h"
#include "libpak/names.h"

namespace gmeweb {

// The entry's file name (libpak/output_name.h).
std::string SaveName(const libpak::Entry& e, libpak::ContentType type, libpak::CodePage cp);

struct NamedEntry {
  uint32_t position = 0;  // into Directory::entries
  libpak::ContentType type = libpak::ContentType::Data;
};

// One name per item, in order, by the plan's --rename rules for a folder
// that ignores case: names that differ only in case are numbered too, so
// the set unpacks whole on Windows and macOS as well.
std::vector<std::string> UniqueSaveNames(const libpak::Directory& dir, const std::vector<NamedEntry>& items,
                                         libpak::CodePage cp);

}  // namespace gmeweb
