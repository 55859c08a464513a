// What `extract` will do with each selected entry, decided before anything
// is written. Pure: no files, no threads; what the output folder holds comes
// in through a NameLookup, so the same rules run in the program, in tests
// and in the web page.
//
// The rules, for candidates in entry order:
//   - Two candidates collide when their names are equal, or equal but for
//     case where the folder ignores case (Unicode's simple case folding of
//     every character a code page produces: Σ, σ and ς are one, so are µ
//     and μ). The folder is asked only when two names differ in case alone.
//   - A candidate meets an existing file when the lookup finds its name.
//   - Refuse: any collision or existing file refuses the whole plan; every
//     one is a problem, in entry order.
//   - Overwrite: every name is written; an existing file is replaced, except
//     the archive itself (refused for that entry alone). Of candidates that
//     collide only the last is written: the earlier ones would be replaced.
//   - SkipExisting: the first of colliding candidates is written unless a
//     file is there; every other is skipped.
//   - Rename: the first of colliding candidates keeps its name unless a file
//     is there; the others get NumberedName(name, n) with the least n whose
//     name is free on disk, planned for no other candidate and no candidate's
//     own name. Numbers go up per name, so this stays linear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libpak {

enum class Collision { Refuse, Overwrite, SkipExisting, Rename };

// What the output folder holds. Every call returns 0 or an errno value;
// an unknown answer is an error, never "absent".
class NameLookup {
 public:
  enum class Found { Nothing, File, Archive };  // Archive: the archive being read
  virtual ~NameLookup() = default;
  virtual int Find(const std::string& name, Found* found) = 0;
  // Whether names that differ only in case are one file there.
  virtual int FoldsCase(bool* folds) = 0;
};

enum class Action : uint8_t {
  Write,          // a new file; the name is free
  Replace,        // a new file in place of the one there
  Skip,           // nothing to do, nothing to say
  RefuseArchive,  // the name is the archive's own file: an error for this entry
};

// Kept small: there is one per entry, 100,000 in large archives.
struct PlanRow {
  std::string name;       // the safe file name with its extension; then the final name
  uint32_t position = 0;  // into Directory::entries
  Action action = Action::Write;
};

struct PlanProblem {
  enum class Kind { Exists, SameName };
  Kind kind = Kind::Exists;
  uint32_t row = 0;    // into Plan::rows
  uint32_t first = 0;  // SameName: the earlier row with the name
};

struct Plan {
  std::vector<PlanRow> rows;  // the candidates, decided
  std::vector<PlanProblem> problems;  // only when refused
  bool refused = false;
  int lookupError = 0;  // the lookup failed: nothing may be written
  std::string lookupName;  // the name it failed on ("" for the case question)
};

// `candidates`: rows with name and position, in entry order.
Plan MakePlan(std::vector<PlanRow> candidates, Collision policy, NameLookup& lookup);

// The name as a folder that ignores case sees it (see the rules above).
std::string FoldCase(std::string_view utf8);

}  // namespace libpak
