// replace's conversion options on its command line, and their help.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/convert_replacement.h"

namespace pakx {

// All but -j, which replace adds the way every command does (cli.h).
void AddConvertOptions(CLI::App& cmd, ConvertChoices& choices);

// The first of those options (or -j) given to `cmd`, as written in the
// help ("--quality"); "" when none is.
std::string GivenConvertOption(const CLI::App& cmd);

// What replace's help says of converting, the modder's route first.
extern const char* const kConvertHelp;

}  // namespace pakx
