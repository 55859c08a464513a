/*
 * Chooses archive entries by selector text. The constructor sorts each selector into an index,
 * glob or exact rule, Add tests the entries against the rules, and Unmatched and Misses report the
 * rules left over. Rules keep their state from one Add to the next, so a directory may come in
 * several windows. While a rule has no match, Near gathers what a looser form of it would have
 * matched, and Misses words that as a hint.
 */
#include "libpak/select.h"

#include <algorithm>

#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace libpak {

namespace {

// UTF-8 to code points; a stray byte stands for itself.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // falls back to single code points, as does a stray byte from 0x80 to 0xBF.
    if (extra == 0 || i + extra >= s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: C3 A9 has extra 1, so 0xC3 & 0x1F gives 3, and
    // 3 << 6 | 0x29 gives U+00E9.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

// Iterative glob with one backtrack point: '*' any run, '?' one character.
bool Glob(std::u32string_view p, std::u32string_view n) {
  std::size_t pi = 0, ni = 0, star = std::u32string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u32string_view::npos) {
      // On a mismatch the latest star takes one more character and the pattern after it starts
      // over. "*ab" on "aab" fails at the second 'a' with mark 0, then resumes at mark 1 and
      // matches.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::u32string Folded(std::string_view utf8) { return CodePoints(FoldCase(utf8)); }

bool StartsWith(std::u32string_view s, std::u32string_view start) {
  return s.size() >= start.size() && s.substr(0, start.size()) == start;
}

std::string Entries(uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

bool ParseIndex(std::string_view s, uint64_t* index) {
  // At most ten digits after '#' cannot overflow 64 bits. Text that fails here, such as "#" or
  // "#1a", is not an error: the constructor goes on to treat it as a glob or a name.
  if (s.size() < 2 || s[0] != '#' || s.size() > 11) return false;
  uint64_t v = 0;
  for (const char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *index = v;
  return true;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  return Glob(CodePoints(pattern), CodePoints(name));
}

Selector::Selector(const std::vector<std::string>& selectors, CodePage cp) : cp_(cp) {
  for (const std::string& s : selectors) {
    Rule r;
    r.text = s;
    // The index form is tried first, so an entry actually named "#12" is out of reach of an exact
    // selector and needs a glob such as "?12".
    if (ParseIndex(s, &r.index)) {
      r.kind = Rule::Index;
    } else if (s.find_first_of("*?") != std::string::npos) {
      r.kind = Rule::Glob;
      r.pattern = CodePoints(s);
      r.foldedPattern = Folded(s);
    } else {
      r.kind = Rule::Exact;
      r.pattern = CodePoints(s);
      r.folded = Folded(s);
    }
    rules_.push_back(std::move(r));
  }
}

// What a rule that matches nothing yet would match in another form.
void Selector::Near(Rule& r, const std::string& name, const std::u32string& points) {
  if (r.kind == Rule::Exact) {
    if (StartsWith(points, r.pattern)) ++r.startCount;
    // This must come before `prefix` is set below, where the count starts at 1, or the first name
    // would count twice. With the text "Theme" and the names "theme1" and "theme2", the first sets
    // the prefix "theme" and the second raises the count to 2.
    if (!r.prefix.empty() && StartsWith(points, r.prefix)) ++r.prefixCount;
    if (!r.prefix.empty() && !r.sameButCase.empty()) return;  // only the counts go on
    const std::u32string folded = Folded(name);
    if (!StartsWith(folded, r.folded)) return;
    if (r.prefix.empty()) {
      r.prefix = points.substr(0, r.folded.size());
      r.prefixCount = 1;
    }
    // The folded name starts with the folded text, so equal lengths mean that they differ in case
    // alone.
    if (r.sameButCase.empty() && folded.size() == r.folded.size()) r.sameButCase = name;
  } else if (r.kind == Rule::Glob) {
    if (Glob(r.foldedPattern, points)) ++r.foldedCount;
    // The count goes up only on a match, and the test for 0 keeps the first such name as the
    // example.
    if (Glob(r.foldedPattern, Folded(name)) && r.anyCaseCount++ == 0) r.anyCaseName = name;
  }
}

void Selector::Add(std::span<const Entry> window, std::vector<uint32_t>* chosen) {
  // The last entry stands for the window's largest index, so entries must come in ascending order.
  // The sum is made in 64 bits so that the largest index does not wrap to 0.
  if (!window.empty()) entries_ = std::max<uint64_t>(entries_, window.back().index + uint64_t{1});
  for (const Entry& e : window) {
    bool any = rules_.empty();
    std::string name;
    std::u32string points;
    bool decoded = false;
    // The loop does not stop at the first match, because every rule has to learn whether it
    // matched. `any` still puts the entry into `chosen` only once.
    for (Rule& r : rules_) {
      bool match = false;
      if (r.kind == Rule::Index) {
        match = r.index == e.index;
      } else {
        // Names are decoded at most once per entry, and not at all when there are only index
        // rules.
        if (!decoded) {
          name = DecodeName(e.RawName(), cp_);
          decoded = true;
        }
        if (r.kind == Rule::Exact) {
          match = name == r.text;
        } else {
          if (points.empty() && !name.empty()) points = CodePoints(name);
          match = Glob(r.pattern, points);
        }
        // Hints cost extra folding and matching, so they stop being gathered once the rule has
        // matched.
        if (!match && !r.matched) {
          if (points.empty() && !name.empty()) points = CodePoints(name);
          Near(r, name, points);
        }
      }
      r.matched = r.matched || match;
      any = any || match;
    }
    if (any) chosen->push_back(e.index);
  }
}

std::vector<std::string> Selector::Unmatched() const {
  std::vector<std::string> out;
  for (const Rule& r : rules_)
    if (!r.matched) out.push_back(r.text);
  return out;
}

std::vector<Selector::Miss> Selector::Misses() const {
  std::vector<Miss> out;
  for (const Rule& r : rules_) {
    if (r.matched) continue;
    Miss m{r.text, ""};
    switch (r.kind) {
      case Rule::Index:
        m.hint = entries_ == 0 ? "the archive has no entries"
                               : "the archive has " + Entries(entries_) + ", #0 to #" + std::to_string(entries_ - 1);
        break;
      case Rule::Exact:
        // The closest form wins: the same name in another case, then names that start with the
        // text as typed, then those that start with it in another case.
        if (!r.sameButCase.empty()) m.hint = "did you mean '" + r.sameButCase + "'?";
        else if (r.startCount != 0) m.hint = "did you mean '" + r.text + "*' (" + Entries(r.startCount) + ")?";
        else if (r.prefixCount != 0) m.hint = "did you mean '" + EncodeUtf8(r.prefix) + "*' (" + Entries(r.prefixCount) + ")?";
        break;
      case Rule::Glob:
        if (r.foldedCount != 0)
          m.hint = "did you mean '" + EncodeUtf8(r.foldedPattern) + "' (" + Entries(r.foldedCount) + ")?";
        else if (r.anyCaseCount != 0)
          m.hint = "names are matched case by case; without regard to case it matches " + Entries(r.anyCaseCount) +
                   ", such as '" + r.anyCaseName + "'";
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Selection Select(const Directory& dir, const std::vector<std::string>& selectors, CodePage cp) {
  // Entries are stored by index, so an index is a position.
  Selection sel;
  Selector selector(selectors, cp);
  selector.Add(dir.entries, &sel.positions);
  sel.unmatched = selector.Unmatched();
  return sel;
}

}  // namespace libpak
