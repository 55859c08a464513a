// pakx: lists, checks and extracts Gravemire "pak " archives. Parsing and
// exit codes only; the commands live in pakx_lib.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "pakx/cli_table.h"
#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/replace_cli.h"
#include "pakx/report.h"
#include "pakx/soundtrack.h"

#ifndef PAKX_VERSION
#define PAKX_VERSION "0"
#endif

namespace {

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  partial: some entries failed, or check found problems\n"
    "  2  usage error (also: a selector that matches nothing)\n"
    "  3  the archive cannot be read or is not a pak file\n"
    "  128+N  interrupted by signal N (unfinished files removed)";

int Run(int argc, char** argv) {
  CLI::App app{"pakx: list, check and extract the files of a Gravemire \"pak \" archive (data/02).", "pakx"};
  app.set_version_flag("--version", "pakx " PAKX_VERSION);
  app.footer(kExitCodes);
  app.require_subcommand(1);
  app.fallthrough();
  app.allow_windows_style_options(false);  // "/tmp/x" is a path, not an option
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("pakx: ") + e.what() + "\nRun with --help for more information.\n";
  });

  std::string codePageText = "1252";
  app.add_option("--codepage", codePageText,
                 "Code page of the entry names: 1252 (default), 1250, 1251, 437, 850, 866, latin1")
      ->check([](const std::string& s) {
        return pakx::ParseCodePage(s) ? std::string() : "unknown code page '" + s + "'";
      });

  pakx::ListOptions list;
  auto* listCmd = app.add_subcommand("list", "One row per entry: index, offset, size, type, name; then totals");
  listCmd->add_option("ARCHIVE", list.archive, "The archive")->required();
  bool jsonFlag = false, csvFlag = false;
  auto* json = listCmd->add_flag("--json", jsonFlag, "One JSON array of objects");
  listCmd->add_flag("--csv", csvFlag, "A header row and one row per entry")->excludes(json);
  listCmd->add_flag("--long", list.withFormat, "Add channels, sample rate, duration, loop and title of Ogg Vorbis and WAV entries");
  listCmd->footer(kExitCodes);

  pakx::ExtractOptions extract;
  auto* extractCmd = app.add_subcommand(
      "extract", "Write entries to files (all, or those the selectors match: NAME, glob with * and ?, #INDEX)");
  extractCmd->add_option("ARCHIVE", extract.archive, "The archive")->required();
  extractCmd->add_option("SELECTOR", extract.selectors, "Exact name, glob, or #N for index N");
  extractCmd->add_option("-o,--output", extract.outDir, "Output folder, created if missing (default: .)")
      ->check([](const std::string& s) { return s.empty() ? std::string("the output folder must not be empty") : ""; });
  bool overwriteFlag = false, skipFlag = false, renameFlag = false;
  auto* overwrite = extractCmd->add_flag("--overwrite", overwriteFlag, "Replace existing files");
  auto* skip = extractCmd->add_flag("--skip-existing", skipFlag, "Keep existing files")->excludes(overwrite);
  extractCmd->add_flag("--rename", renameFlag, "Write name_1.ext, name_2.ext, ... instead")
                     ->excludes(overwrite)
                     ->excludes(skip);
  extractCmd->add_flag("-q,--quiet", extract.quiet, "No progress line");
  extract.jobs = 0;
  extractCmd
      ->add_option("-j,--jobs", extract.jobs,
                   "Files written at the same time (default: what suits the output folder; 1: one by one)")
      ->check(CLI::Range(1u, 256u));
  extractCmd->footer(kExitCodes);

  pakx::SoundtrackOptions soundtrack;
  auto* soundtrackCmd = pakx::AddSoundtrackCommand(app, soundtrack, kExitCodes);

  std::string catArchive, catSelector;
  auto* catCmd = app.add_subcommand("cat", "Write the raw bytes of exactly one entry to standard output");
  catCmd->add_option("ARCHIVE", catArchive, "The archive")->required();
  catCmd->add_option("SELECTOR", catSelector, "Exact name, glob, or #N; must match one entry")->required();
  catCmd->footer(kExitCodes);

  std::string checkArchive;
  auto* checkCmd = app.add_subcommand("check", "Report every structural problem; exit 1 if there is any");
  checkCmd->add_option("ARCHIVE", checkArchive, "The archive")->required();
  checkCmd->footer(kExitCodes);

  pakx::ReplaceCommand replace(app, kExitCodes);

  pakx::AddCliTable(app);

  std::vector<std::string> args = pakx::io::CommandLine(argc, argv);
  if (args.empty() && pakx::io::KeepConsoleOpen()) args.push_back("--help");  // double-clicked
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    errno = 0;
    const int code = app.exit(e);
    if (code != 0) return pakx::kExitUsage;
    // --help or --version: a success only if it reached its reader.
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0) {
      pakx::Error(pakx::CannotMessage("write", "standard output", errno != 0 ? errno : EIO));
      return pakx::kExitPartial;
    }
    return pakx::kExitOk;
  }

  const pakx::CodePage cp = *pakx::ParseCodePage(codePageText);
  pakx::InstallInterruptHandlers();
  if (*listCmd) {
    list.format = jsonFlag ? pakx::ListFormat::Json : csvFlag ? pakx::ListFormat::Csv : pakx::ListFormat::Plain;
    list.codePage = cp;
    return pakx::RunList(list);
  }
  if (*extractCmd) {
    extract.collision = overwriteFlag ? pakx::Collision::Overwrite
                        : skipFlag      ? pakx::Collision::SkipExisting
                        : renameFlag    ? pakx::Collision::Rename
                                   : pakx::Collision::Refuse;
    extract.codePage = cp;
    return pakx::RunExtract(extract);
  }
  if (*soundtrackCmd) {
    soundtrack.codePage = cp;
    return pakx::RunSoundtrack(soundtrack);
  }
  if (replace.Chosen()) return replace.Run(cp);
  if (*catCmd) return pakx::RunCat(catArchive, catSelector, cp);
  return pakx::RunCheck(checkArchive, cp);
}

}  // namespace

int main(int argc, char** argv) {
  pakx::io::PrepareConsole();
  // Nothing may escape: an allocation failure is a message and an exit code.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    pakx::Error("not enough memory; stopped");
  } catch (const std::exception& e) {
    pakx::Error(std::string("stopped by an internal error: ") + e.what());
  }
  return pakx::kExitBadArchive;
}
