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

namespace libpak {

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
  // The same, each with what it would have matched in another form, from
  // the entries added so far: "did you mean 'theme*' (2 entries)?", or "".
  struct Miss {
    std::string selector;
    std::string hint;
  };
  std::vector<Miss> Misses() const;

 private:
  struct Rule {
    enum Kind { Index, Glob, Exact } kind = Exact;
    std::string text;
    uint64_t index = 0;
    std::u32string pattern;  // Glob: the pattern; Exact: the text; as code points
    bool matched = false;
    // For the hint, while nothing matches. Exact: the text without regard
    // to case, as code points.
    std::u32string folded;
    std::string sameButCase;      // Exact: the first name equal to the text but for case
    uint64_t startCount = 0;      // Exact: names that start with the text
    std::u32string prefix;        // Exact: the first name's start that is the text but for case
    uint64_t prefixCount = 0;     // names that start with `prefix`
    std::u32string foldedPattern; // Glob: the pattern in the case FoldCase gives
    uint64_t foldedCount = 0;     // Glob: names `foldedPattern` matches as they are
    uint64_t anyCaseCount = 0;    // Glob: names it matches without regard to case
    std::string anyCaseName;      // the first of them
  };
  void Near(Rule& r, const std::string& name, const std::u32string& points);
  CodePage cp_;
  std::vector<Rule> rules_;
  uint64_t entries_ = 0;  // one past the largest index added
};

}  // namespace libpak
