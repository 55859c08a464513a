// Files that cmake/embed_files.cmake built into a test program (for tests
// that run where the source folder is not: under Wine, in a browser),
// looked up by name.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace paktest {

struct EmbeddedFile {
  const char* name;
  std::vector<unsigned char> bytes;
};

// The bytes of the file `name`; a test failure and nothing when there is none.
inline std::span<const unsigned char> Embedded(const std::vector<EmbeddedFile>& files, const std::string& name) {
  for (const EmbeddedFile& f : files)
    if (name == f.name) return f.bytes;
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

}  // namespace paktest
