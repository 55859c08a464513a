// The `replace` subcommand's options, kept apart from main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include "pakx/replace.h"

namespace pakx {

class ReplaceCommand {
 public:
  ReplaceCommand(CLI::App& app, const char* footer);
  bool Chosen() const { return cmd_->parsed(); }
  int Run(CodePage cp);

 private:
  CLI::App* cmd_;
  ReplaceOptions options_;
  bool noBackup_ = false;
  bool noWait_ = false;
};

}  // namespace pakx
