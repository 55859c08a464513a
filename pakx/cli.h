// How a command joins pakx's command line, and the options commands share.
//
// A command is one function `Command AddXCommand(CLI::App& app)`: it adds
// its subcommand to `app`, defines its options with the helpers below where
// they fit, and returns the subcommand with what runs it once parsed.
// main.cpp lists these functions in the order `pakx --help` shows them, and
// adds to every command what all take (--codepage, the exit-code footer).
// A new command is one *_cli.cpp file and one line in that list.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace pakx::cli {

// What every command hears of the options that are not its own.
struct Shared {
  CodePage codePage = CodePage::Windows1252;  // --codepage, before or after the command
};

struct Command {
  CLI::App* app = nullptr;
  // Runs the command once its options are parsed; the process exit code.
  std::function<int(const Shared&)> run;
};

using AddCommand = Command (*)(CLI::App& app);

// The commands, in the order of `pakx --help`.
Command AddListCommand(CLI::App& app);
Command AddExtractCommand(CLI::App& app);
Command AddSoundtrackCommand(CLI::App& app);
Command AddCatCommand(CLI::App& app);
Command AddCheckCommand(CLI::App& app);
Command AddReplaceCommand(CLI::App& app);
Command AddModCommand(CLI::App& app);      // mod create, apply, info (mod_cli.cpp)
Command AddRestoreCommand(CLI::App& app);
Command AddRebuildCommand(CLI::App& app);

// ARCHIVE, the first positional of every command that reads one.
CLI::Option* AddArchive(CLI::App& cmd, std::string& archive);

// A check that a path given is not "": `what` says which ("the output
// folder" gives "the output folder must not be empty").
std::function<std::string(const std::string&)> NotEmpty(std::string what);

// -o,--output DIR: a folder to write into, not "".
CLI::Option* AddOutputFolder(CLI::App& cmd, std::string& dir, const std::string& description);

// -j,--jobs N: writers at the same time, 1 to 256; `jobs` stays as it is
// when the option is not given (0: what suits the output folder).
CLI::Option* AddJobs(CLI::App& cmd, unsigned& jobs, const std::string& description);

// 1 to 256 in digits, what -j takes; else 0. (By hand: the Windows build
// imports only what Windows XP's msvcrt has, no strtoul.)
unsigned ParseJobs(const std::string& text);

// "" when every -j N on the line is good, else what is wrong with the
// first that is not, named as it was given (-j or --jobs).
std::string JobsProblem(const std::vector<std::string>& args);

// What to do with a file that is there already, as flags that exclude one
// another: --overwrite, --skip-existing and, with `rename`, --rename.
// `policy` stays as it is (Refuse) when none is given.
void AddCollision(CLI::App& cmd, Collision& policy, bool rename);

// --codepage CP into `text`, checked to be a code page pakx knows.
CLI::Option* AddCodePage(CLI::App& on, std::string& text);

}  // namespace pakx::cli
