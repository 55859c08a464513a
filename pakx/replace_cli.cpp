// `pakx replace`'s command line.
#include <memory>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"
#include "pakx/convert_options.h"
#include "pakx/replace.h"
#include "pakx/report.h"

namespace pakx::cli {

namespace {
// Ends in an empty line because kConvertHelp is appended straight after it in the footer.
constexpr const char* kModding =
    "Put a track of your own into the game:\n"
    "  pakx extract data/02 -o music        # every track as a file\n"
    "  (edit or swap music/theme.ogg, or put theme.mp3 or theme.flac there)\n"
    "  pakx replace data/02 --from music    # changed files go in;\n"
    "                                       # data/02.orig keeps the original\n"
    "  pakx check data/02                   # nothing new to report\n"
    "  cp data/02.orig data/02              # to undo it\n"
    "Or one entry at a time: pakx replace data/02 theme.ogg=mine.ogg\n"
    "The new archive is written beside the old one, read back and checked,\n"
    "flushed to disk and only then put in its place. Every byte not replaced\n"
    "keeps its place and value; bytes 28-31 of an entry are kept unless every\n"
    "entry holds its size or CRC-32 there, and then they are kept true.\n"
    "One pakx at a time changes an archive: a second one says it is waiting\n"
    "and goes on once the first is done, with what the first wrote (--no-wait:\n"
    "it refuses instead). A program other than pakx that changes the archive\n"
    "meanwhile makes pakx refuse. The new archive keeps the old one's mode\n"
    "(and owner and group where pakx may); an ARCHIVE.orig that is there must\n"
    "be a backup of this archive. A link as the archive stays a link: the new\n"
    "archive and ARCHIVE.orig go beside the file it leads to.\n"
    "Exit code 1 here: a replacement was refused or the new archive not\n"
    "written; the archive is as it was.\n\n";
}  // namespace

// Declares the options and returns the subcommand together with the function that runs it. Parsing
// fills the shared Options; the function, which must run after that, checks what the parser was
// not told to, turns the negative flags round and hands the result to RunReplace.
Command AddReplaceCommand(CLI::App& app) {
  // The two extra flags are the opposite of backup and wait in ReplaceOptions, which start as
  // true; giving a flag sets its bool to true, so these are inverted after the parse.
  struct Options {
    ReplaceOptions replace;
    bool noBackup = false;
    bool noWait = false;
  };
  // CLI11 keeps references to these fields and writes them during the parse, after this function
  // has returned. The copy of the pointer in the returned lambda keeps them alive; a local Options
  // would leave them dangling.
  auto o = std::make_shared<Options>();
  ReplaceOptions& r = o->replace;
  auto* cmd = app.add_subcommand("replace",
                                 "Put new data into entries (SELECTOR=FILE, or --from a folder that extract wrote)");
  AddArchive(*cmd, r.archive);
  auto* pairs = cmd->add_option("SELECTOR=FILE", r.pairs,
                                "The entry (exact name, glob or #N; must match one) and its new data");
  // excludes makes pairs and --from together a parse error. An empty DIR has to be stopped here,
  // as the function below takes an empty fromDir for an option not given.
  cmd->add_option("--from", r.fromDir, "A folder that extract wrote: every file that differs from its entry goes in")
      ->type_name("DIR")
      ->excludes(pairs)
      ->check(NotEmpty("the folder"));
  auto* output =
      cmd->add_option("-o,--output", r.output,
                      "Write the new archive here, a new file (not a device, FIFO, folder or link); the archive "
                      "is only read")
          ->type_name("NEW")
          ->check(NotEmpty("the output"));
  // Without -o this is a parse error, not a flag silently ignored.
  cmd->add_flag("--overwrite", r.overwrite, "With -o: replace NEW if it is a file already")->needs(output);
  cmd->add_flag("--force", r.force, "Put a mismatching Ogg Vorbis or WAV in unconverted (another rate or channel count)");
  cmd->add_flag("-q,--quiet", r.quiet, "No progress line");
  cmd->add_flag("--no-backup", o->noBackup, "In place: keep no ARCHIVE.orig");
  cmd->add_flag("--no-wait", o->noWait,
                "Refuse while another pakx changes the archive (default: wait, so both changes are kept)");
  AddConvertOptions(*cmd, r.convert);
  AddJobs(*cmd, r.convert.jobs, "Conversions at the same time (default: one per core)");
  cmd->footer(std::string(kModding) + kConvertHelp);
  // Captures o and not the outer r, which is only a reference into *o and would not keep it alive.
  return {cmd, [o](const Shared& shared) {
            ReplaceOptions& r = o->replace;
            // Both at once was refused by the parser, so neither is the case left; no option can
            // be marked required, since either one will do.
            if (r.pairs.empty() && r.fromDir.empty()) {
              Error("replace needs SELECTOR=FILE or --from DIR");
              return kExitUsage;
            }
            // Checked before RunReplace, so a bad choice ends as a usage error with no work begun.
            if (const std::string problem = ConvertChoicesProblem(r.convert); !problem.empty()) {
              Error(problem);
              return kExitUsage;
            }
            r.backup = !o->noBackup;
            r.wait = !o->noWait;
            r.codePage = shared.codePage;
            return RunReplace(r);
          }};
}

}  // namespace pakx::cli
