// `pakx check`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/commands.h"

namespace pakx::cli {

Command AddCheckCommand(CLI::App& app) {
  // The option keeps only a reference to this string, so the returned Command, whose lambda shares
  // ownership, has to live until parsing is over.
  auto archive = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("check", "Report every structural problem; exit 1 if there is any");
  AddArchive(*cmd, *archive);
  return {cmd, [archive](const Shared& shared) { return RunCheck(*archive, shared.codePage); }};
}

}  // namespace pakx::cli
