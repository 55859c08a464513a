// Entry data and archives shared by the pakx tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/pak_builder.h"

namespace pakxtest {

using paktest::Bytes;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

using paktest::OggData;
using paktest::PlainData;
using paktest::WavData;

// Reads a file named in UTF-8 (paktest::ReadFile takes the ANSI code page on Windows).
inline Bytes ReadUtf8Path(const std::string& utf8) {
  std::ifstream in(std::filesystem::u8path(utf8), std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of the files in `dir` (not recursive), sorted as bytes.
inline std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(reinterpret_cast<const char*>(e.path().filename().u8string().c_str()));
  return names;
}

}  // namespace pakxtest
