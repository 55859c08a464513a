// The end-to-end driver of the window program. run-e2e starts it under
// Wine on a display of its own:
//   shell_e2e_driver --exe=<program> --out=<folder> [--readonly-archive=<path>] [--demo-archive=<path>]
//                    [--pakx=<pakx.exe>]
//   shell_e2e_driver --write-readonly-archive=<path>   (the script then makes it unwritable)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/shell/fixtures.h"
#include "tests/shell/ui_driver.h"
#include "tests/support/files.h"

namespace {

// Turns the command line into the shared configuration the tests read, then hands over to
// GoogleTest. One option instead writes an archive and ends before any test runs. Exit code 2
// means a bad command line.
std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  e2e::Config& c = e2e::config();
  // InitGoogleTest has already removed its own flags from argv, so whatever is left must be one of
  // ours.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      // The "=" belongs to the prefix, so a longer option name cannot match a shorter one. The
      // result points into argv, not into arg, and stays valid after this pass.
      const std::string prefix = std::string(name) + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--exe")) c.exe = e2e::WindowsPath(v);
    else if (const char* v = value("--out")) c.outDir = e2e::WindowsPath(v);
    else if (const char* v = value("--readonly-archive")) c.readonlyArchive = e2e::WindowsPath(v);
    else if (const char* v = value("--demo-archive")) c.demoArchive = e2e::WindowsPath(v);
    else if (const char* v = value("--pakx")) c.pakx = e2e::WindowsPath(v);
    else if (const char* v = value("--write-readonly-archive")) {
      paktest::WriteFile(e2e::WindowsPath(v), e2e::ReadOnlyArchive().Build());
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (c.exe.empty()) {
    std::fprintf(stderr, "--exe=<program> is needed\n");
    return 2;
  }
  char self[MAX_PATH] = "";
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  // Built from the driver's own folder, so the current directory does not matter.
  c.probeDll = Folder(self) + "\\gme_font_probe.dll";
  return RUN_ALL_TESTS();
}
