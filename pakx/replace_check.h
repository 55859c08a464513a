// The pre-flight of one replacement file against the entry it replaces,
// read through the I/O seam; the rules are libpak's.
#pragma once

#include <string>
#include <vector>

#include "libpak/directory.h"
#include "libpak/names.h"
#include "pakx/archive_file.h"
#include "pakx/rewrite.h"

namespace pakx {

// Every reason to refuse `file` as the new data of `e` (none: accepted).
// `force` accepts audio mismatches, never a file that is not what it claims.
std::vector<std::string> CheckReplacement(const ArchiveFile& a, const Entry& e, const ReplacementFile& file,
                                          bool force, CodePage cp);

}  // namespace pakx
