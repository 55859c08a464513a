/*
 * Defines the options that several commands share and the checks on their values. Each option
 * helper binds a variable of the caller by reference, so that variable must live until parsing is
 * over. A check answers with the message to show, and an empty string means the value is good. Job
 * counts are judged by one function from two places, the scan over the raw words and the check
 * CLI11 runs, so both accept the same values.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli.h"

#include <utility>

namespace pakx::cli {

CLI::Option* AddArchive(CLI::App& cmd, std::string& archive) {
  return cmd.add_option("ARCHIVE", archive, "The archive")->required();
}

std::function<std::string(const std::string&)> NotEmpty(std::string what) {
  return [what = std::move(what)](const std::string& s) { return s.empty() ? what + " must not be empty" : ""; };
}

CLI::Option* AddOutputFolder(CLI::App& cmd, std::string& dir, const std::string& description) {
  return cmd.add_option("-o,--output", dir, description)->type_name("DIR")->check(NotEmpty("the output folder"));
}

unsigned ParseJobs(const std::string& t) {
  // At most three digits keep n below 1000, so the sum cannot overflow. Leading zeros count as
  // digits: 007 gives 7, but 0007 is refused for its length.
  if (t.empty() || t.size() > 3) return 0;
  unsigned n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Since 0 means refused, a typed 0 and 257 to 999 end alike.
  return n <= 256 ? n : 0;
}

namespace {
// What is wrong with the value of `option` (-j or --jobs): "" if nothing.
std::string JobsValueProblem(const std::string& option, bool given, const std::string& value) {
  if (ParseJobs(value) != 0) return "";
  // Only picks the wording, as the value is already refused: 300 is out of range, 3x is not a
  // number.
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  const std::string what = !given || value.empty() ? "no number given"
                           : digits                 ? "'" + value + "' is out of range"
                                                    : "'" + value + "' is not a number";
  return option + " N: " + what + "; N is a number of writers, 1 to 256";
}
}  // namespace

CLI::Option* AddJobs(CLI::App& cmd, unsigned& jobs, const std::string& description) {
  // CLI11 runs the check before the callback, so a refused value never reaches jobs as 0, which
  // would mean no choice was made.
  return cmd
      .add_option_function<std::string>(
          "-j,--jobs", [&jobs](const std::string& text) { jobs = ParseJobs(text); }, description)
      ->type_name("N")
      ->check([](const std::string& s) { return JobsValueProblem("-j", true, s); });
}

// Read before CLI11 parses, for the words only: CLI11 does not say which
// of an option's names was given, and the message names it as typed.
std::string JobsProblem(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words after a bare -- are positionals, even when they look like -j.
    if (a == "--") break;
    std::string option = "-j", value;
    bool given = true;
    if (a == "-j" || a == "--jobs") {
      option = a;
      given = i + 1 < args.size();
      // The next word is taken as the value whatever it looks like, so in "-j --" the dashes are
      // reported as not a number instead of ending the scan.
      if (given) value = args[++i];
    } else if (a.rfind("--jobs=", 0) == 0) {
      option = "--jobs";
      value = a.substr(7);
    } else if (a.size() > 2 && a.rfind("-j", 0) == 0) {
      // The rest of the word is the value: -j8 gives 8, while -j=8 gives =8 and is refused.
      value = a.substr(2);
    } else {
      continue;
    }
    if (std::string problem = JobsValueProblem(option, given, value); !problem.empty()) return problem;
  }
  return "";
}

void AddCollision(CLI::App& cmd, Collision& policy, bool rename) {
  auto* overwrite =
      cmd.add_flag_callback("--overwrite", [&policy] { policy = Collision::Overwrite; }, "Replace existing files");
  auto* skip = cmd.add_flag_callback("--skip-existing", [&policy] { policy = Collision::SkipExisting; },
                                     "Keep existing files")
                   ->excludes(overwrite);
  // Exclusion works both ways in CLI11, so it is enough for the later flag to name the earlier
  // ones.
  if (rename)
    cmd.add_flag_callback("--rename", [&policy] { policy = Collision::Rename; },
                          "Write name_1.ext, name_2.ext, ... instead")
        ->excludes(overwrite)
        ->excludes(skip);
}

CLI::Option* AddCodePage(CLI::App& on, std::string& text) {
  return on
      .add_option("--codepage", text, "Code page of the entry names: 1252 (default), 1250, 1251, 437, 850, 866, latin1")
      ->type_name("CP")
      ->check([](const std::string& s) { return ParseCodePage(s) ? std::string() : "unknown code page '" + s + "'"; });
}

}  // namespace pakx::cli
