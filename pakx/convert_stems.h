// `replace --from`'s matching of a folder's files to entries by stem
// (theme_a.flac for entry theme_a.ogg), and the names a file that matches
// nothing may have meant.
#pragma once

#include "pakx/libpak_names.h"  // libpak's names, unqualified

#include <cstddef>
#include <string>
#include <vector>

namespace pakx {

// A file name up to its last dot; the whole name when it has none (or
// only a leading one).
std::string Stem(const std::string& name);

// Edits (insert, delete, substitute) from a to b, bytewise: how near a
// mistyped name is ("did you mean").
std::size_t EditDistance(const std::string& a, const std::string& b);

// The candidate nearest to `name` for "did you mean": one equal to it but
// for case (or its stem to a candidate's stem but for case), else one a
// small edit away; "" when none is near.
std::string NearestName(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace pakx
