// The command lines of `mod` (create, apply, info), `restore` and `rebuild`.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/convert_options.h"
#include "pakx/mod.h"
#include "pakx/report.h"
#include "pakx/restore.h"

namespace pakx::cli {

// Registers `mod` with its three subcommands and returns the callback that runs whichever was
// parsed. CLI11 holds references to the option fields and fills them while parsing, after this
// function has returned. So the fields sit in a shared Options on the heap, which the callback's
// copy of the pointer keeps alive; as plain locals they would dangle.
Command AddModCommand(CLI::App& app) {
  struct Options {
    ModCreateOptions create;
    ModApplyOptions apply;
    // The switches are negative on the command line, while the option structs hold the positive
    // form. The callback turns them round: --no-backup sets noBackup, so apply.backup becomes
    // false; without the flag it is set to true.
    bool noBackup = false, noWait = false;
    std::string infoMod, infoArchive;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("mod", "Make, apply or show a mod: a small zip of new tracks tied to the original");
  auto* create = cmd->add_subcommand("create", "Make a mod: ARCHIVE --from DIR, or ORIGINAL MODDED");
  AddArchive(*create, o->create.archive)->description("The original archive");
  // Not required by the parser, since --from can stand in its place. When left out, modded stays
  // "".
  create->add_option("MODDED", o->create.modded, "The modded archive: its entries that differ go in (or --from)");
  // The callback takes an empty fromDir to mean that --from was not given, so an empty value typed
  // by the user must not get through.
  create->add_option("--from", o->create.fromDir, "A folder that extract wrote: the files that differ")
      ->type_name("DIR")
      ->check(NotEmpty("the folder"));
  create->add_option("-o,--output", o->create.output, "The mod file to write (a new file)")
      ->type_name("NAME.zip")
      ->required()
      ->check(NotEmpty("the output"));
  create->add_option("--name", o->create.name, "The mod's name (default: the file's)")->type_name("TEXT");
  create->add_option("--description", o->create.description, "A line about the mod")->type_name("TEXT");
  create->add_option("--author", o->create.author, "Who made it")->type_name("TEXT");
  create->add_flag("-q,--quiet", o->create.quiet, "No progress line");
  AddConvertOptions(*create, o->create.convert);
  AddJobs(*create, o->create.convert.jobs, "Conversions at the same time (default: one per core)");
  auto* apply = cmd->add_subcommand("apply", "Apply mods to an archive, each change checked to fit first");
  AddArchive(*apply, o->apply.archive);
  // Takes one or more values. Positionals fill in the order they are added, so ARCHIVE must be
  // registered first: in `mod apply A x.zip y.zip`, A is the archive and mods holds the other two,
  // in that order.
  apply->add_option("MOD", o->apply.mods, "Mod files (zip)")->required();
  // An output of "" stands for no -o at all. An empty argument, say from an unset shell variable,
  // would look the same, hence the check.
  apply->add_option("-o,--output", o->apply.output, "Write the new archive here, a new file; the archive is only read")
      ->type_name("NEW")
      ->check(NotEmpty("the output"));
  apply->add_flag("--dry-run", o->apply.dryRun, "Say what would change; write nothing");
  apply->add_flag("--no-backup", o->noBackup, "In place: keep no ARCHIVE.orig");
  apply->add_flag("--no-wait", o->noWait, "Refuse while another pakx changes the archive");
  auto* info = cmd->add_subcommand("info", "What a mod changes, and with ARCHIVE whether it applies");
  info->add_option("MOD", o->infoMod, "The mod file")->required();
  // Optional: left out, RunModInfo gets "" as its archive.
  info->add_option("ARCHIVE", o->infoArchive, "The archive to check it against");
  for (CLI::App* sub : {create, apply, info}) sub->footer("Exit codes: pakx --help");
  // The subcommand pointers are captured raw because `app` owns them; the callback may run only
  // while `app` exists, and after parsing, since parsed() picks the branch.
  return {cmd, [o, create, apply, info](const Shared& shared) {
            if (create->parsed()) {
              // Conversion applies to loose files from a folder only. With ORIGINAL MODDED such an
              // option could do nothing, so it is refused by name instead of being silently
              // ignored. This comes before the check of the values, which would not matter in that
              // case.
              if (const std::string given = GivenConvertOption(*create); !given.empty() && o->create.fromDir.empty()) {
                Error(given + " steers converting the files of --from; ORIGINAL MODDED puts the modded archive's "
                      "data in as it is");
                return kExitUsage;
              }
              if (const std::string problem = ConvertChoicesProblem(o->create.convert); !problem.empty()) {
                Error(problem);
                return kExitUsage;
              }
              // The code page belongs to the options shared by the commands, and reaches this one
              // only when the callback runs.
              o->create.codePage = shared.codePage;
              return RunModCreate(o->create);
            }
            if (apply->parsed()) {
              o->apply.codePage = shared.codePage;
              o->apply.backup = !o->noBackup;
              o->apply.wait = !o->noWait;
              return RunModApply(o->apply);
            }
            if (info->parsed()) return RunModInfo(o->infoMod, o->infoArchive, shared.codePage);
            // Reached when `mod` was parsed but none of its three subcommands was.
            Error("mod needs a command: create, apply or info (pakx mod --help says more)");
            return kExitUsage;
          }};
}

// Registers `restore`. As in AddModCommand, the parser writes into a shared Options that the
// callback keeps alive.
Command AddRestoreCommand(CLI::App& app) {
  struct Options {
    RestoreOptions restore;
    bool noWait = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd =
      app.add_subcommand("restore", "Put ARCHIVE.orig back in place; the modded archive kept as ARCHIVE.modded");
  AddArchive(*cmd, o->restore.archive);
  cmd->add_flag("--discard", o->restore.discard, "Keep no ARCHIVE.modded");
  cmd->add_flag("--force", o->restore.force, "Restore a backup that looks like another archive's");
  cmd->add_flag("--no-wait", o->noWait, "Refuse while another pakx changes the archive");
  return {cmd, [o](const Shared& shared) {
            o->restore.codePage = shared.codePage;
            // Set from the flag on each run, so a default in RestoreOptions has no say here.
            o->restore.wait = !o->noWait;
            return RunRestore(o->restore);
          }};
}

// Registers `rebuild`, which works in place or, with -o, into a new file. Its options live in a
// shared Options for the same reason as those of `mod`.
Command AddRebuildCommand(CLI::App& app) {
  struct Options {
    RebuildOptions rebuild;
    bool noBackup = false, noWait = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd =
      app.add_subcommand("rebuild", "Write the archive again, its data packed: the bytes of no entry dropped");
  AddArchive(*cmd, o->rebuild.archive);
  cmd->add_option("-o,--output", o->rebuild.output, "Write the new archive here, a new file; the archive is only read")
      ->type_name("NEW")
      ->check(NotEmpty("the output"));
  cmd->add_flag("--dry-run", o->rebuild.dryRun, "Say what would be dropped; write nothing");
  cmd->add_flag("--no-backup", o->noBackup, "In place: keep no ARCHIVE.orig");
  cmd->add_flag("--no-wait", o->noWait, "Refuse while another pakx changes the archive");
  return {cmd, [o](const Shared& shared) {
            o->rebuild.codePage = shared.codePage;
            o->rebuild.wait = !o->noWait;
            // Passed on with -o and --dry-run too; nothing here refuses --no-backup beside them.
            o->rebuild.backup = !o->noBackup;
            return RunRebuild(o->rebuild);
          }};
}

}  // namespace pakx::cli
