/*
 * Turns the user's selectors into positions in the directory. A selector is read as #N, else as a
 * glob when it holds * or ?, else as an exact name; the first form that fits decides, and a miss
 * is not tried as another form. Hits set flags in one array shared by the selectors, and a last
 * pass over it yields the positions, so they come out in directory order and an entry hit twice
 * appears once.
 */
#include "pakx/select.h"

#include <algorithm>

namespace pakx {

namespace {

// UTF-8 to code points; a stray byte stands for itself.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: for 0xC3 0xA9, extra is 1, 0xC3 & 0x1F is 3,
    // and 3 << 6 | 0x29 gives 0xE9.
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
      // After a mismatch the last '*' takes one more character and matching resumes behind it:
      // "*.ogg" on "a.b.ogg" fails at 'b' and starts again from there.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// At most ten digits are taken, so v cannot overflow; "#" alone and "#1a" are refused and then go
// on as names.
bool ParseIndex(std::string_view s, uint64_t* index) {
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

Selection Select(const Directory& dir, const std::vector<std::string>& selectors, CodePage cp) {
  Selection sel;
  const std::size_t n = dir.entries.size();
  if (selectors.empty()) {
    sel.positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) sel.positions[i] = static_cast<uint32_t>(i);
    return sel;
  }
  // Names are decoded once, and only for a selector by name.
  std::vector<std::string> names;
  const auto decoded = [&]() -> const std::vector<std::string>& {
    if (names.empty() && n != 0) {
      names.resize(n);
      for (std::size_t i = 0; i < n; ++i) names[i] = DecodeName(dir.entries[i].RawName(), cp);
    }
    return names;
  };
  std::vector<bool> chosen(n, false);
  for (const std::string& s : selectors) {
    bool matched = false;
    uint64_t index = 0;
    if (ParseIndex(s, &index)) {
      // Entries are stored by index, so the index is the position.
      if (index < n) matched = chosen[index] = true;
    } else if (s.find_first_of("*?") != std::string::npos) {
      const std::u32string pattern = CodePoints(s);
      for (std::size_t i = 0; i < n; ++i)
        if (Glob(pattern, CodePoints(decoded()[i]))) matched = chosen[i] = true;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (decoded()[i] == s) matched = chosen[i] = true;
    }
    if (!matched) sel.unmatched.push_back(s);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (chosen[i]) sel.positions.push_back(static_cast<uint32_t>(i));
  return sel;
}

}  // namespace pakx
