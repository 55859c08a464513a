// A plain table of pakx's command line, read by the shell completions and
// by the release check against the man page, so neither keeps its own list.
#pragma once

#include "pakx/libpak_names.h"  // libpak's names, unqualified

#include <CLI/CLI.hpp>

namespace pakx {

// Adds the hidden flag --cli-table: prints every subcommand, option and
// positional of `app` (tab-separated, one a line) and the --codepage values.
void AddCliTable(CLI::App& app);

}  // namespace pakx
