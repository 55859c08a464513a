// Entry selectors of `extract` and `cat`: an exact name, a glob with * and
// ?, or #N for index N. Names are compared as decoded UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libpak/directory.h"
#include "libpak/names.h"

namespace pakx {

bool GlobMatch(std::string_view pattern, std::string_view name);  // both UTF-8

struct Selection {
  std::vector<uint32_t> positions;   // into Directory::entries, directory order, no repeats
  std::vector<std::string> unmatched;  // selectors that matched nothing
};

// No selectors: every entry.
Selection Select(const Directory& dir, const std::vector<std::string>& selectors, CodePage cp);

// The same, window by window of a directory read in windows.
class Selector {
 public:
  Selector(const std::vector<std::string>& selectors, CodePage cp);
  // Appends the indexes of the chosen entries of `window`, in its order.
  void Add(std::span<const Entry> window, std::vector<uint32_t>* chosen);
  // The selectors no entry added so far matched, in their order.
  std::vector<std::string> Unmatched() const;

 private:
  struct Rule {
    enum Kind { Index, Glob, Exact } kind = Exact;
    std::string text;
    uint64_t index = 0;
    std::u32string pattern;
    bool matched = false;
  };
  CodePage cp_;
  std::vector<Rule> rules_;
};

}  // namespace pakx
