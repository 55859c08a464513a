// pakx: lists, checks and extracts Gravemire "pak " archives. Parsing and
// exit codes only: each command's options are in its *_cli.cpp, the
// commands themselves in pakx_lib.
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
#include "pakx/cli.h"
#include "pakx/cli_table.h"
#include "pakx/convert_stems.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/report.h"

#ifndef PAKX_VERSION
// Turns the command line into filled option structs and one call to a command, whose result is the
// exit code. Run declares the grammar with CLI11, binding options to its local variables. The
// arguments then pass through CheckCommand, which may rewrite them, and AllJobsValid, both in the
// order typed, before they are reversed and parsed. Only after a good parse are the texts of
// --codepage and -j converted and the interrupt handlers installed. main wraps all this so that an
// exception ends as a message and an exit code.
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

// Stands under each command's own help, so the full table is printed in one place.
constexpr const char* kSeeExitCodes = "Exit codes: pakx --help";

// Every command, in the order `pakx --help` lists them (pakx/cli.h).
constexpr pakx::cli::AddCommand kCommands[] = {
    pakx::cli::AddListCommand, pakx::cli::AddExtractCommand, pakx::cli::AddSoundtrackCommand,
    pakx::cli::AddCatCommand,  pakx::cli::AddCheckCommand,   pakx::cli::AddReplaceCommand,
    pakx::cli::AddModCommand,  pakx::cli::AddRestoreCommand, pakx::cli::AddRebuildCommand,
};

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

std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  // The empty filter makes CLI11 return all subcommands, not just the parsed ones. Nameless ones
  // are its option groups, which nobody can type as a command.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_name().empty()) out.push_back(sub);
  return out;
}

std::string CommandList(const CLI::App& app, const char* last) {
  const std::vector<const CLI::App*> commands = Commands(app);
  std::string out;
  // `last` joins the final two names: three commands with " and " read "a, b and c". The first
  // name gets no separator, even when it is the only one.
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
      // The commands that take it, as "replace" or "mod create" (a command's own commands too).
      std::vector<std::string> owners;
      std::vector<const CLI::App*> owning;
      for (const CLI::App* sub : Commands(app)) {
        if (sub->get_option_no_throw(name) != nullptr) {
          owners.push_back(sub->get_name());
          owning.push_back(sub);
        }
        for (const CLI::App* inner : Commands(*sub))
          if (inner->get_option_no_throw(name) != nullptr) {
            owners.push_back(sub->get_name() + " " + inner->get_name());
            owning.push_back(inner);
          }
      }
      if (owners.empty()) {
        pakx::Error("unknown option '" + name + "'; pakx --help lists the commands and options");
      } else {
        std::string where = "'" + owners[0] + "'";
        for (std::size_t k = 1; k < owners.size(); ++k) where += (k + 1 == owners.size() ? " and '" : ", '") + owners[k] + "'";
        // The example uses the command given after it, when that takes it.
        std::size_t chosen = 0;
        for (std::size_t k = i + 1; k < args.size(); ++k) {
          const auto it = std::find(owners.begin(), owners.end(), args[k]);
          if (it != owners.end()) {
            chosen = static_cast<std::size_t>(it - owners.begin());
            break;
          }
        }
        const std::string& command = owners[chosen];
        std::string as = a;
        if (i + 1 < args.size() && name.size() == a.size()) {
          const CLI::Option* theirs = owning[chosen]->get_option_no_throw(name);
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
      const std::size_t d = c.compare(0, a.size(), a) == 0 ? 0 : pakx::EditDistance(a, c);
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
  pakx::cli::AddCodePage(app, codePageText);

  std::vector<pakx::cli::Command> commands;
  for (const pakx::cli::AddCommand add : kCommands) commands.push_back(add(app));
  for (const pakx::cli::Command& command : commands) {
    CLI::App* sub = command.app;
    if (sub->get_option_no_throw("--codepage") == nullptr) pakx::cli::AddCodePage(*sub, codePageText);
    for (CLI::App* inner : sub->get_subcommands({}))  // mod create, apply, info
      if (inner->get_option_no_throw("--codepage") == nullptr) pakx::cli::AddCodePage(*inner, codePageText);
    // One table, in pakx --help, not one per command (a command's own text first).
    sub->footer(sub->get_footer() == kExitCodes ? kSeeExitCodes : sub->get_footer() + kSeeExitCodes);
    if (!sub->get_group().empty()) sub->group("Commands");
  }
  pakx::AddCliTable(app);
  // Named from the commands themselves, so that a new one is not left out.
  app.description("pakx: " + CommandList(app, " and ") +
                  " the files of a\nGravemire \"pak \" archive (data/02 in the game folder).");

  std::vector<std::string> args = pakx::io::CommandLine(argc, argv);
  if (args.empty() && pakx::io::KeepConsoleOpen()) args.push_back("--help");  // double-clicked
  if (const int code = CheckCommand(app, args)) return code;
  if (const std::string problem = pakx::cli::JobsProblem(args); !problem.empty()) {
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

  const pakx::cli::Shared shared{*libpak::ParseCodePage(codePageText)};
  pakx::InstallInterruptHandlers();
  for (const pakx::cli::Command& command : commands)
    if (command.app->parsed()) return command.run(shared);
  return pakx::kExitUsage;  // require_subcommand(1): not reached
}

}  // namespace

int main(int argc, char** argv) {
  pakx::io::PrepareConsole();
  // Nothing may escape: an allocation failure is a message and an exit code.
  try {
    // bad_alloc derives from std::exception, so its handler has to come first to give the plainer
    // message.
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    pakx::Error("not enough memory; stopped");
  } catch (const std::exception& e) {
    pakx::Error(std::string("stopped by an internal error: ") + e.what());
  }
  // Reached only from the two handlers, since the try block returns on its own.
  return pakx::kExitBadArchive;
}
