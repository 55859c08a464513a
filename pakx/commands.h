// The commands list, extract, cat and check (soundtrack.h and replace.h
// hold the others); each returns the process exit code (report.h). Their
// command lines are in the program's *_cli.cpp (cli.h).
#pragma once

#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace pakx {

enum class ListFormat { Plain, Json, Csv };

struct ListOptions {
  std::string archive;
  ListFormat format = ListFormat::Plain;
  bool withFormat = false;  // --long
  CodePage codePage = CodePage::Windows1252;
};

struct ExtractOptions {
  std::string archive;
  std::vector<std::string> selectors;  // none: every entry
  std::string outDir = ".";
  Collision collision = Collision::Refuse;
  bool quiet = false;  // no progress line
  unsigned jobs = 1;   // writer threads; 0: what suits the output folder's file system
  CodePage codePage = CodePage::Windows1252;
};

int RunList(const ListOptions& options);
int RunExtract(const ExtractOptions& options);
int RunCat(const std::string& archive, const std::string& selector, CodePage cp);
int RunCheck(const std::string& archive, CodePage cp);

}  // namespace pakx
