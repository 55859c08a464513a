// `pakx extract`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/commands.h"

namespace pakx::cli {

// CLI11 keeps references to the bound fields and fills them while parsing, after this function has
// returned. The callback's copy of the shared_ptr keeps them alive until the command runs.
Command AddExtractCommand(CLI::App& app) {
  auto o = std::make_shared<ExtractOptions>();
  o->jobs = 0;  // what suits the output folder, unless -j says
  auto* cmd = app.add_subcommand(
      "extract", "Write entries to files (all, or those the selectors match: NAME, glob with * and ?, #INDEX)");
  AddArchive(*cmd, o->archive);
  cmd->add_option("SELECTOR", o->selectors, "Exact name, glob, or #N for index N");
  AddOutputFolder(*cmd, o->outDir, "Output folder, created if missing (default: .)");
  AddCollision(*cmd, o->collision, true);
  cmd->add_flag("-q,--quiet", o->quiet, "No progress line and no summary");
  AddJobs(*cmd, o->jobs,
          "Files written at the same time, 1 to 256 (default: what suits the output folder; 1: one by one)");
  return {cmd, [o](const Shared& shared) {
            // The shared options arrive only with this call, so the code page must be copied
            // before RunExtract reads it.
            o->codePage = shared.codePage;
            return RunExtract(*o);
          }};
}

}  // namespace pakx::cli
