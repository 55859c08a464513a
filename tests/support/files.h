// Whole-file reads and writes for tests; a failure throws, so a test never
// goes on with a file it did not get.
#pragma once

#include <string>

#include "tests/support/bytes.h"

namespace paktest {

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);

}  // namespace paktest
