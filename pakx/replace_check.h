// The pre-flight of one replacement file against the entry it replaces,
// read through the I/O seam in slices; the rules are libpak's (preflight.h).
#pragma once

#include <string>
#include <vector>

#include "libpak/directory.h"
#include "pakx/archive_file.h"
#include "pakx/rewrite.h"

namespace pakx {

struct ReplacementVerdict {
  std::vector<std::string> problems;  // reasons to refuse: none, and the file is accepted
  std::vector<std::string> accepted;  // audio mismatches that --force accepted
};

// `force` accepts audio mismatches (channels, sample rate), never a file
// that is not what it claims to be.
ReplacementVerdict CheckReplacement(const ArchiveFile& a, const Entry& e, const ReplacementFile& file, bool force);

}  // namespace pakx
