/*
 * Aborts a fuzz run on a violated property, and keeps a process-wide list of scratch folders that
 * one exit handler deletes.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fuzzsupport {

namespace {

std::vector<std::string>& FoldersToRemove() {
  static std::vector<std::string> folders;
  return folders;
}

void RemoveFolders() {
  for (const std::string& f : FoldersToRemove()) {
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
  }
}

}  // namespace

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property violated: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

std::string ScratchFolder(const std::string& target) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("gme-fuzz-" + target + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  // Registered once, while the list is empty. This call has already built the static list, so it
  // outlives the handler.
  if (FoldersToRemove().empty()) std::atexit(RemoveFolders);
  FoldersToRemove().push_back(buffer.data());
  return buffer.data();
}

}  // namespace fuzzsupport
