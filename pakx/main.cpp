// pakx: lists, checks and extracts Gravemire "pak " archives. Parsing and
// exit codes only; the commands live in pakx_lib.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "pakx/cli_table.h"
#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/replace_cli.h"
#include "pakx/mod.h"
#include "pakx/restore.h"
#include "pakx/report.h"
#include "pakx/soundtrack.h"

#ifndef PAKX_VERSION
#define PAKX_VERSION "0"
#endif

namespace {

// The one exit-code table, in `pakx --help`.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  partial, for each command:\n"
    "     list, cat: a damaged entry, or a read or a write that failed\n"
    "     extract, soundtrack: an entry failed, or collisions refused (none written)\n"
    "     check: problems found\n"
    "     replace: a replacement refused, or the new archive not written\n"
    "     mod, restore, rebuild: a mod, change or backup refused, or nothing\n"
    "     written\n"
    "  2  usage error, or a selector that matches nothing\n"
    "  3  the archive cannot be read or is not a pak file\n"
    "  128+N  interrupted by signal N (unfinished files removed)";

constexpr const char* kSeeExitCodes = "Exit codes: pakx --help";

// Help text fits a console of 80 columns: a line of 80 characters in a
// Windows console already moves the cursor to the next line, so no line is
// longer than 79. A long line breaks between words; its next lines start
// where its text column does (the description after an option, the meaning
// after an exit code), else where the line itself starts.
constexpr std::size_t kHelpWidth = 79;

std::string WrapLine(const std::string& line) {
  if (line.size() <= kHelpWidth) return line;
  const std::size_t indent = line.find_first_not_of(' ');
  std::size_t hang = indent;
  const std::size_t gap = line.find("  ", indent);
  if (gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos)
    hang = line.find_first_not_of(' ', gap);
  if (hang >= kHelpWidth / 2) hang = indent;
  std::string out;
  std::string rest = line;
  while (rest.size() > kHelpWidth) {
    const std::size_t cut = rest.rfind(' ', kHelpWidth);
    if (cut == std::string::npos || cut <= hang) break;  // one word longer than the line: as it is
    const std::size_t end = rest.find_last_not_of(' ', cut);
    out += rest.substr(0, end + 1) + "\n";
    rest = std::string(hang, ' ') + rest.substr(rest.find_first_not_of(' ', cut));
  }
  return out + rest;
}

std::string WrapHelp(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += WrapLine(text.substr(at, end - at));
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

// Help rows as the man page writes them: "-j,--jobs N", no type names,
// ranges or exclusions; 80 columns wide.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(20); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return WrapHelp(CLI::Formatter::make_help(app, std::move(name), mode));
  }
  std::string make_option_opts(const CLI::Option* o) const override {
    if (o->get_positional()) return o->get_expected_max() > 1 ? " ..." : "";
    if (o->check_lname("jobs")) return " N";
    return o->get_expected_max() == 0 ? "" : " " + o->get_type_name();
  }
};

// 1 to 256 in digits, what every command's -j takes; else 0. (By hand: the
// Windows build imports only what Windows XP's msvcrt has, no strtoul.)
unsigned Jobs(const std::string& t) {
  if (t.empty() || t.size() > 3) return 0;
  unsigned n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 256 ? n : 0;
}

// Every -j N on the line, for whichever command takes it: "" when all are
// good, else what is wrong with the first that is not, value named.
std::string JobsProblem(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    std::string option = "-j", value;
    bool given = true;
    if (a == "-j" || a == "--jobs") {
      option = a;
      given = i + 1 < args.size();
      if (given) value = args[++i];
    } else if (a.rfind("--jobs=", 0) == 0) {
      option = "--jobs";
      value = a.substr(7);
    } else if (a.size() > 2 && a.rfind("-j", 0) == 0) {
      value = a.substr(2);
    } else {
      continue;
    }
    if (Jobs(value) != 0) continue;
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    const std::string what = !given || value.empty() ? "no number given"
                             : digits                 ? "'" + value + "' is out of range"
                                                      : "'" + value + "' is not a number";
    return option + " N: " + what + "; N is a number of writers, 1 to 256";
  }
  return "";
}

// Levenshtein distance, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_name().empty()) out.push_back(sub);
  return out;
}

std::string CommandList(const CLI::App& app, const char* last) {
  const std::vector<const CLI::App*> commands = Commands(app);
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i)
    out += (i == 0 ? "" : i + 1 == commands.size() ? last : ", ") + commands[i]->get_name();
  return out;
}

// What comes before the command, read as CLI11 will, for the mistakes
// CLI11 has no good words for: a word that is no command, no command at
// all, an option of a command given before it. `help [COMMAND]` becomes
// `[COMMAND] --help`. 0: parse on; else the exit code, the message shown.
int CheckCommand(const CLI::App& app, std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      const std::string name = a.substr(0, a.find('='));
      if (name == "--") return 0;
      const CLI::Option* o = app.get_option_no_throw(name);
      if (o != nullptr) {
        // --help, --version and the hidden flags end the parse themselves.
        if ((o->get_group().empty() && o->get_expected_max() == 0) || o == app.get_help_ptr() || o == app.get_version_ptr())
          return 0;
        if (o->get_expected_max() != 0 && name.size() == a.size()) ++i;  // its value
        continue;
      }
      std::vector<std::string> owners;
      for (const CLI::App* sub : Commands(app))
        if (sub->get_option_no_throw(name) != nullptr) owners.push_back(sub->get_name());
      if (owners.empty()) {
        pakx::Error("unknown option '" + name + "'; pakx --help lists the commands and options");
      } else {
        std::string where = "'" + owners[0] + "'";
        for (std::size_t k = 1; k < owners.size(); ++k) where += (k + 1 == owners.size() ? " and '" : ", '") + owners[k] + "'";
        // The example uses the command given after it, when that takes it.
        std::string command = owners[0];
        for (std::size_t k = i + 1; k < args.size(); ++k)
          if (std::find(owners.begin(), owners.end(), args[k]) != owners.end()) {
            command = args[k];
            break;
          }
        std::string as = a;
        if (i + 1 < args.size() && name.size() == a.size()) {
          const CLI::Option* theirs = app.get_subcommand_ptr(command)->get_option_no_throw(name);
          if (theirs->get_expected_max() != 0) as += " " + args[i + 1];
        }
        pakx::Error(name + " is an option of " + where + "; it goes after the command: pakx " + command + " ... " + as);
      }
      return pakx::kExitUsage;
    }
    if (a == "help") {
      std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      if (!rest.empty() && app.get_subcommand_ptr(rest[0]) != nullptr) args.push_back(rest[0]);
      args.push_back("--help");
      return 0;
    }
    for (const CLI::App* sub : Commands(app))
      if (sub->check_name(a)) return 0;
    std::string best;
    std::size_t bestDistance = a.size() >= 3 ? 2 : 1;
    for (const CLI::App* sub : Commands(app)) {
      const std::string& c = sub->get_name();
      const std::size_t d = c.compare(0, a.size(), a) == 0 ? 0 : Distance(a, c);
      if (d <= bestDistance && (best.empty() || d < bestDistance)) best = c, bestDistance = d;
    }
    pakx::Error("'" + a + "' is not a pakx command; " +
                (best.empty() ? "the commands are " + CommandList(app, " and ") : "did you mean '" + best + "'?"));
    return pakx::kExitUsage;
  }
  pakx::Error("no command given: " + CommandList(app, " or ") + " (pakx --help says more)");
  return pakx::kExitUsage;
}

int Run(int argc, char** argv) {
  CLI::App app{"", "pakx"};
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("Subcommands", "Commands");
  formatter->label("SUBCOMMAND", "COMMAND");
  app.formatter(formatter);
  std::string version = "pakx " PAKX_VERSION "\nwith";
  for (const auto& library : audio::LibraryVersions()) version += " " + library.name + " " + library.version + ",";
  version.back() = '\n';
  version.pop_back();  // CLI11 ends the text with its own newline
  app.set_version_flag("-v,--version", version);
  app.footer(kExitCodes);
  app.require_subcommand(1);
  app.fallthrough();
  app.allow_windows_style_options(false);  // "/tmp/x" is a path, not an option
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("pakx: ") + e.what() + "\nRun with --help for more information.\n";
  });

  // Every command takes --codepage (added below, after the commands); before
  // the command it is taken too, as ever.
  std::string codePageText = "1252";
  const auto addCodePage = [&codePageText](CLI::App& on) {
    return on
        .add_option("--codepage", codePageText,
                    "Code page of the entry names: 1252 (default), 1250, 1251, 437, 850, 866, latin1")
        ->type_name("CP")
        ->check([](const std::string& s) {
          return pakx::ParseCodePage(s) ? std::string() : "unknown code page '" + s + "'";
        });
  };
  addCodePage(app);

  pakx::ListOptions list;
  auto* listCmd = app.add_subcommand("list", "One row per entry: index, offset, size, type, name; then totals");
  listCmd->add_option("ARCHIVE", list.archive, "The archive")->required();
  bool jsonFlag = false, csvFlag = false;
  auto* json = listCmd->add_flag("--json", jsonFlag, "One JSON array of objects");
  listCmd->add_flag("--csv", csvFlag, "A header row and one row per entry")->excludes(json);
  listCmd->add_flag("--long", list.withFormat, "Add channels, sample rate, length, loop and title of Ogg Vorbis and WAV entries");

  pakx::ExtractOptions extract;
  auto* extractCmd = app.add_subcommand(
      "extract", "Write entries to files (all, or those the selectors match: NAME, glob with * and ?, #INDEX)");
  extractCmd->add_option("ARCHIVE", extract.archive, "The archive")->required();
  extractCmd->add_option("SELECTOR", extract.selectors, "Exact name, glob, or #N for index N");
  extractCmd->add_option("-o,--output", extract.outDir, "Output folder, created if missing (default: .)")
      ->type_name("DIR")
      ->check([](const std::string& s) { return s.empty() ? std::string("the output folder must not be empty") : ""; });
  bool overwriteFlag = false, skipFlag = false, renameFlag = false;
  auto* overwrite = extractCmd->add_flag("--overwrite", overwriteFlag, "Replace existing files");
  auto* skip = extractCmd->add_flag("--skip-existing", skipFlag, "Keep existing files")->excludes(overwrite);
  extractCmd->add_flag("--rename", renameFlag, "Write name_1.ext, name_2.ext, ... instead")
                     ->excludes(overwrite)
                     ->excludes(skip);
  extractCmd->add_flag("-q,--quiet", extract.quiet, "No progress line and no summary");
  extract.jobs = 0;
  std::string jobsText;
  auto* jobs = extractCmd
                   ->add_option("-j,--jobs", jobsText,
                                "Files written at the same time, 1 to 256 (default: what suits the output folder; 1: "
                                "one by one)")
                   ->type_name("N");

  pakx::SoundtrackOptions soundtrack;
  auto* soundtrackCmd = pakx::AddSoundtrackCommand(app, soundtrack, kExitCodes);

  std::string catArchive, catSelector;
  auto* catCmd = app.add_subcommand("cat", "Write the raw bytes of exactly one entry to standard output");
  catCmd->add_option("ARCHIVE", catArchive, "The archive")->required();
  catCmd->add_option("SELECTOR", catSelector, "Exact name, glob, or #N; must match one entry")->required();

  std::string checkArchive;
  auto* checkCmd = app.add_subcommand("check", "Report every structural problem; exit 1 if there is any");
  checkCmd->add_option("ARCHIVE", checkArchive, "The archive")->required();

  pakx::ReplaceCommand replace(app, kSeeExitCodes);
  pakx::ModCommand mod(app, kSeeExitCodes);
  pakx::RestoreCommand restore(app, kSeeExitCodes);

  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_option_no_throw("--codepage") == nullptr) addCodePage(*sub);
    // One table, in pakx --help, not one per command.
    if (sub->get_footer() == kExitCodes) sub->footer(kSeeExitCodes);
    if (!sub->get_group().empty()) sub->group("Commands");
  }
  pakx::AddCliTable(app);
  // Named from the commands themselves, so that a new one is not left out.
  app.description("pakx: " + CommandList(app, " and ") +
                  " the files of a\nGravemire \"pak \" archive (data/02 in the game folder).");

  std::vector<std::string> args = pakx::io::CommandLine(argc, argv);
  if (args.empty() && pakx::io::KeepConsoleOpen()) args.push_back("--help");  // double-clicked
  if (const int code = CheckCommand(app, args)) return code;
  if (const std::string problem = JobsProblem(args); !problem.empty()) {
    pakx::Error(problem);
    return pakx::kExitUsage;
  }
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

  if (jobs->count() != 0) extract.jobs = Jobs(jobsText);  // 1 to 256: checked above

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
  if (mod.Chosen()) return mod.Run(cp);
  if (restore.Chosen()) return restore.Run(cp);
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
