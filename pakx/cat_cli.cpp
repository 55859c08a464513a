// `pakx cat`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/commands.h"

namespace pakx::cli {

Command AddCatCommand(CLI::App& app) {
  struct Options {
    std::string archive, selector;
  };
  // Shared because CLI11 fills these strings only when it parses, after this function has
  // returned. The options hold mere references; the copy of the pointer in the returned lambda
  // keeps the strings alive.
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("cat", "Write the raw bytes of exactly one entry to standard output");
  AddArchive(*cmd, o->archive);
  cmd->add_option("SELECTOR", o->selector, "Exact name, glob, or #N; must match one entry")->required();
  return {cmd, [o](const Shared& shared) {
            return RunCat(o->archive, o->selector, shared.codePage);
          }};
}

}  // namespace pakx::cli
