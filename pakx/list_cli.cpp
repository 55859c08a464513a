// `pakx list`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/commands.h"

namespace pakx::cli {

Command AddListCommand(CLI::App& app) {
  // Shared because parsing fills these options after this function has returned. The flag
  // callbacks and the run function each hold a copy of the pointer, which keeps the bound fields
  // alive.
  auto o = std::make_shared<ListOptions>();
  auto* cmd = app.add_subcommand("list", "One row per entry: index, offset, size, type, name; then totals");
  AddArchive(*cmd, o->archive);
  auto* json = cmd->add_flag_callback("--json", [o] { o->format = ListFormat::Json; }, "One JSON array of objects");
  cmd->add_flag_callback("--csv", [o] { o->format = ListFormat::Csv; }, "A header row and one row per entry")
      ->excludes(json);
  cmd->add_flag("--long", o->withFormat,
                "Add channels, sample rate, length, loop and title of Ogg Vorbis and WAV entries");
  return {cmd, [o](const Shared& shared) {
            // The code page is settled only when the whole command line is parsed, so it is copied
            // in here.
            o->codePage = shared.codePage;
            return RunList(*o);
          }};
}

}  // namespace pakx::cli
