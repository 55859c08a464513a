#include "libpak/select.h"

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
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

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

Selector::Selector(const std::vector<std::string>& selectors, CodePage cp) : cp_(cp) {
  for (const std::string& s : selectors) {
    Rule r;
    r.text = s;
    if (ParseIndex(s, &r.index)) r.kind = Rule::Index;
    else if (s.find_first_of("*?") != std::string::npos) r.kind = Rule::Glob, r.pattern = CodePoints(s);
    else r.kind = Rule::Exact;
    rules_.push_back(std::move(r));
  }
}

void Selector::Add(std::span<const Entry> window, std::vector<uint32_t>* chosen) {
  for (const Entry& e : window) {
    bool any = rules_.empty();
    std::string name;
    std::u32string points;
    bool decoded = false;
    for (Rule& r : rules_) {
      bool match = false;
      if (r.kind == Rule::Index) {
        match = r.index == e.index;
      } else {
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

Selection Select(const Directory& dir, const std::vector<std::string>& selectors, CodePage cp) {
  // Entries are stored by index, so an index is a position.
  Selection sel;
  Selector selector(selectors, cp);
  selector.Add(dir.entries, &sel.positions);
  sel.unmatched = selector.Unmatched();
  return sel;
}

}  // namespace pakx
