/*
 * Settles name clashes before extraction, both among the rows and with what the lookup finds
 * already there. MakePlan looks up each name, lets FindClasses group the rows that collide, then
 * sets actions, problems or new names as the policy asks. Rows keep their order throughout, since
 * `found` and Classes are matched to them by index. A failed lookup ends the work and leaves its
 * error in the plan.
 */
#include "libpak/extract_plan.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "libpak/names.h"

namespace libpak {
namespace {
#include "libpak/case_folding.inc"
}  // namespace
}  // namespace libpak

namespace libpak {

namespace {

// Next code point of UTF-8 `s` at `*i`; a stray byte stands for itself.
char32_t NextCodePoint(std::string_view s, std::size_t* i) {
  const auto b = static_cast<unsigned char>(s[*i]);
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the string counts as stray too. `*i` moves on by at least one
  // each time, so the callers' loops end.
  if (extra == 0 || *i + static_cast<std::size_t>(extra) >= s.size()) {
    ++*i;
    return b;
  }
  // The mask drops the length bits of the lead byte: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += 1 + static_cast<std::size_t>(extra);
  return c;
}

// Unicode's simple case folding, for the characters a code page produces
// (every other one stays itself).
char32_t Fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  const char16_t* const end = kFoldFrom + std::size(kFoldFrom);
  // The search needs kFoldFrom in ascending order, with kFoldTo matching it index for index.
  const char16_t* const at = std::lower_bound(kFoldFrom, end, c);
  return at != end && *at == c ? kFoldTo[at - kFoldFrom] : c;
}

// Orders names as a folder that ignores case tells them apart, without copies.
bool FoldedLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = Fold(NextCodePoint(a, &i)), y = Fold(NextCodePoint(b, &j));
    if (x != y) return x < y;
  }
  // A name that is the start of the other sorts first. Equal names are less in neither direction,
  // which FoldedEqual relies on.
  return i == a.size() && j < b.size();
}
bool FoldedEqual(std::string_view a, std::string_view b) { return !FoldedLess(a, b) && !FoldedLess(b, a); }

constexpr int32_t kNone = -1;

// For every row the first row of its class of colliding names (kNone: it
// is the first), and which rows are the last of their class.
struct Classes {
  std::vector<int32_t> first;
  std::vector<bool> last;
  // The answer of FoldsCase; stays false when no two rows differ in case alone, as the question is
  // not asked then.
  bool folds = false;
};

int FindClasses(const std::vector<PlanRow>& rows, NameLookup& lookup, Classes* out) {
  const std::size_t n = rows.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so rows of one class stay in row order: the lowest index becomes its first and the
  // highest its last.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return FoldedLess(rows[x].name, rows[y].name); });
  out->first.assign(n, kNone);
  out->last.assign(n, true);
  bool asked = false;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    bool caseOnly = false;
    while (end < n && FoldedEqual(rows[order[end]].name, rows[order[start]].name)) {
      caseOnly = caseOnly || rows[order[end]].name != rows[order[start]].name;
      ++end;
    }
    if (caseOnly && !asked) {
      if (const int err = lookup.FoldsCase(&out->folds)) return err;
      asked = true;
    }
    // Without folding a group splits into runs of equal names.
    if (caseOnly && !out->folds)
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(start),
                       order.begin() + static_cast<std::ptrdiff_t>(end),
                       [&](uint32_t x, uint32_t y) { return rows[x].name < rows[y].name; });
    // Rows A, a, A: with folding, rows 1 and 2 get first 0 and only row 2 is last. Without it the
    // order is 0, 2, 1, so row 2 gets first 0 and row 1 stands alone.
    for (std::size_t k = start + 1; k < end; ++k) {
      const uint32_t prev = order[k - 1], cur = order[k];
      if (out->folds || rows[prev].name == rows[cur].name) {
        out->first[cur] = out->first[prev] == kNone ? static_cast<int32_t>(prev) : out->first[prev];
        out->last[prev] = false;
      }
    }
    start = end;
  }
  return 0;
}

// Gives renamed rows the least free numbered name; numbers go up per name.
int Rename(std::vector<PlanRow>& rows, const std::vector<NameLookup::Found>& found, const Classes& classes,
           NameLookup& lookup, Plan* plan) {
  const auto key = [&](const std::string& name) { return classes.folds ? FoldCase(name) : name; };
  std::unordered_set<std::string> taken;
  taken.reserve(rows.size());
  // The names of all rows are reserved up front, those about to be renamed included, so a new name
  // cannot take the one a later row came with.
  for (const PlanRow& row : rows) taken.insert(key(row.name));
  std::unordered_map<std::string, unsigned> next;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PlanRow& row = rows[i];
    if (found[i] == NameLookup::Found::Nothing && classes.first[i] == kNone) continue;
    // The counter belongs to the name before renaming and lives on between rows: of three rows
    // with one free name the first keeps it, and the others get numbers 1 and 2 if those are free.
    unsigned& n = next.try_emplace(key(row.name), 1u).first->second;
    for (;; ++n) {
      std::string candidate = NumberedName(row.name, n);
      std::string k = key(candidate);
      if (taken.count(k)) continue;
      NameLookup::Found there = NameLookup::Found::Nothing;
      if (const int err = lookup.Find(candidate, &there)) {
        plan->lookupName = candidate;
        return err;
      }
      if (there != NameLookup::Found::Nothing) continue;
      taken.insert(std::move(k));
      row.name = std::move(candidate);
      // The break skips the loop's own step, so the number just used is passed here.
      ++n;
      break;
    }
  }
  return 0;
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t from = i;
    const char32_t c = NextCodePoint(utf8, &i);
    const char32_t f = Fold(c);
    // Unchanged characters are copied as bytes, which keeps a stray byte as it is instead of
    // encoding it anew.
    if (f == c) {
      out.append(utf8.substr(from, i - from));
    } else if (f < 0x80) {
      out += static_cast<char>(f);
    } else if (f < 0x800) {
      out += static_cast<char>(0xC0 | (f >> 6));
      out += static_cast<char>(0x80 | (f & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (f >> 12));
      out += static_cast<char>(0x80 | ((f >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (f & 0x3F));
    }
  }
  return out;
}

Plan MakePlan(std::vector<PlanRow> candidates, Collision policy, NameLookup& lookup) {
  Plan plan;
  plan.rows = std::move(candidates);
  std::vector<PlanRow>& rows = plan.rows;

  std::vector<NameLookup::Found> found(rows.size(), NameLookup::Found::Nothing);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const int err = lookup.Find(rows[i].name, &found[i])) {
      plan.lookupError = err;
      plan.lookupName = rows[i].name;
      return plan;
    }
  }
  Classes classes;
  if (const int err = FindClasses(rows, lookup, &classes)) {
    plan.lookupError = err;
    return plan;
  }

  using Found = NameLookup::Found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PlanRow& row = rows[i];
    const bool exists = found[i] != Found::Nothing;
    const int32_t first = classes.first[i];
    switch (policy) {
      case Collision::Refuse:
        if (exists) plan.problems.push_back({PlanProblem::Kind::Exists, static_cast<uint32_t>(i), 0});
        if (first != kNone)
          plan.problems.push_back({PlanProblem::Kind::SameName, static_cast<uint32_t>(i), static_cast<uint32_t>(first)});
        break;
      case Collision::Overwrite:
        // The archive test comes first, so even a row that a later one supersedes is refused. Of
        // colliding rows only the last is written, as if each had overwritten the one before.
        if (found[i] == Found::Archive)
          row.action = Action::RefuseArchive;
        else if (!classes.last[i])
          row.action = Action::Skip;
        else
          row.action = exists ? Action::Replace : Action::Write;
        break;
      case Collision::SkipExisting:
        // The reverse of Overwrite: the first of several colliding rows wins, and it too is
        // skipped when its name exists.
        if (exists || first != kNone) row.action = Action::Skip;
        break;
      case Collision::Rename:
        break;
    }
  }
  if (policy == Collision::Refuse && !plan.problems.empty()) plan.refused = true;
  // Left until after the loop because it works on all rows together; `found` and `classes` still
  // describe the names from before.
  if (policy == Collision::Rename) plan.lookupError = Rename(rows, found, classes, lookup, &plan);
  return plan;
}

}  // namespace libpak
