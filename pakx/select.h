// Entry selectors of `extract` and `cat`: an exact name, a glob with * and
// ?, or #N for index N. Names are compared as decoded UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pakx/directory.h"
#include "pakx/names.h"

namespace pakx {

bool GlobMatch(std::string_view pattern, std::string_view name);  // both UTF-8

struct Selection {
  std::vector<uint32_t> positions;   // into Directory::entries, directory order, no repeats
  std::vector<std::string> unmatched;  // selectors that matched nothing
};

// No selectors: every entry.
Selection Select(const Directory& dir, const std::vector<std::string>& selectors, CodePage cp);

}  // namespace pakx
