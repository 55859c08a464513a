// Runs the pakx program as a process, as a user or a script would.
#pragma once

#include <string>
#include <vector>

namespace pakxtest {

struct Result {
  int exitCode = -1;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
};

// PAKX_EXE is the program under test. `cwd` empty: the test's own folder.
// `stdoutPath` non-empty: standard output goes to that file instead.
Result RunPakx(const std::vector<std::string>& args, const std::string& cwd = "",
            const std::string& stdoutPath = "");

}  // namespace pakxtest
