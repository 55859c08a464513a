#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/cli_table.h"

#include <iostream>
#include <string>

#include "libpak/names.h"

namespace pakx {
namespace {

// command  NAME  SUMMARY
// option   COMMAND  -s,--long  flag|value  SUMMARY  [VALUE]   (COMMAND "-": before any
//          subcommand; VALUE: what the value is, as help names it: DIR, FILE, N, ...)
// arg      COMMAND  NAME  SUMMARY
// subcommand  COMMAND  NAME  SUMMARY   (a command of a command, as `mod create`;
//          its options and args have COMMAND "COMMAND NAME")
// values   --codepage  V1 V2 ...
void PrintOptions(const CLI::App& app, const std::string& where) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_group().empty()) continue;  // hidden
    if (o->get_positional() && o->get_lnames().empty() && o->get_snames().empty()) {
      std::cout << "arg\t" << where << '\t' << o->get_name(true) << '\t' << o->get_description() << '\n';
      continue;
    }
    std::string names;
    for (const auto& s : o->get_snames()) names += (names.empty() ? "-" : ",-") + s;
    for (const auto& l : o->get_lnames()) names += (names.empty() ? "--" : ",--") + l;
    std::cout << "option\t" << where << '\t' << names << '\t' << (o->get_expected_max() == 0 ? "flag" : "value") << '\t'
              << o->get_description();
    // After the summary, so that readers of the first five fields read on.
    if (o->get_expected_max() != 0) std::cout << '\t' << (o->check_lname("jobs") ? "N" : o->get_type_name());
    std::cout << '\n';
  }
}

}  // namespace

void AddCliTable(CLI::App& app) {
  app.add_flag_callback(
         "--cli-table",
         [&app] {
           PrintOptions(app, "-");
           for (const CLI::App* sub : app.get_subcommands({})) {
             std::cout << "command\t" << sub->get_name() << '\t' << sub->get_description() << '\n';
             PrintOptions(*sub, sub->get_name());
             for (const CLI::App* inner : sub->get_subcommands({})) {
               const std::string where = sub->get_name() + " " + inner->get_name();
               std::cout << "subcommand\t" << sub->get_name() << '\t' << inner->get_name() << '\t'
                         << inner->get_description() << '\n';
               PrintOptions(*inner, where);
             }
           }
           std::cout << "values\t--codepage";
           for (const std::string_view v : CodePageNames()) std::cout << '\t' << v;
           std::cout << '\n';
           throw CLI::Success();
         })
      ->group("");
}

}  // namespace pakx
