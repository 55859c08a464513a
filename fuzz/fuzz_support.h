// Helpers shared by the fuzz targets: property checks that stop the run
// with a message libFuzzer shows beside the crash, and a scratch folder.
#pragma once

#include <string>

namespace fuzzsupport {

// Prints "property violated: <what> (<file>:<line>)" and aborts, so that
// libFuzzer saves the input as a crash.
[[noreturn]] void Fail(const char* what, const char* file, int line);

// A fresh folder under the temporary folder ($TMPDIR), removed at exit.
std::string ScratchFolder(const std::string& target);

}  // namespace fuzzsupport

#define FUZZ_CHECK(condition, what) \
  do {                              \
    if (!(condition)) ::fuzzsupport::Fail(what, __FILE__, __LINE__); \
  } while (0)
#define FUZZ_FAIL(what) ::fuzzsupport::Fail(what, __FILE__, __LINE__)
