// The extraction plan as a table: candidates, files already in the folder,
// a policy, and the rows and problems that must come out.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace libpak {
namespace {

// A folder held in memory; `folds` answers the case question.
class MemoryFolder final : public NameLookup {
 public:
  // `archive` only marks a file: Find reports Found::Archive for it just when the same spelling is
  // also in `files`.
  MemoryFolder(std::set<std::string> files, bool folds, std::string archive = "")
      : files_(std::move(files)), folds_(folds), archive_(std::move(archive)) {}
  int Find(const std::string& name, Found* found) override {
    ++finds;
    // The failure returns before `*found` is written, so the planner gets an error and no answer
    // to go with it.
    if (name == failOn) return EIO;
    // In a folding folder both the name asked for and the stored names are folded, so THEME.OGG
    // finds theme.ogg. The archive is recognised by the stored spelling, whatever case was asked
    // for.
    const std::string key = folds_ ? FoldCase(name) : name;
    *found = Found::Nothing;
    for (const std::string& f : files_)
      if ((folds_ ? FoldCase(f) : f) == key) *found = f == archive_ ? Found::Archive : Found::File;
    return 0;
  }
  int FoldsCase(bool* folds) override {
    // Counted so that the table can check that the question is put only when it matters.
    ++caseQuestions;
    *folds = folds_;
    return 0;
  }
  int finds = 0, caseQuestions = 0;
  std::string failOn;

 private:
  std::set<std::string> files_;
  bool folds_;
  std::string archive_;
};

// "w:name" write, "r:name" replace, "s:name" skip, "a:name" refuse the archive.
std::string Shown(const PlanRow& row) {
  // The last branch takes any action other than Write, Replace and Skip.
  const char* tag = row.action == Action::Write     ? "w:"
                    : row.action == Action::Replace ? "r:"
                    : row.action == Action::Skip    ? "s:"
                                                    : "a:";
  return tag + row.name;
}

// One row of the table. An empty `rows` stands for a refused plan, which works because no case has
// an empty `names`. `caseQuestions` comes last and defaults to 0, so only cases with candidates
// that differ in case spell it out.
struct PlanCase {
  const char* what;
  std::vector<std::string> names;  // candidates, in entry order
  std::set<std::string> files;     // in the folder already
  bool folds;
  Collision policy;
  std::vector<std::string> rows;      // Shown() of every row; empty: refused
  std::vector<std::string> problems;  // "exists 1", "same 2 0" (row, first)
  int caseQuestions = 0;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase; without it a failing case would print as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.what; }

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, RowsAndProblems) {
  const PlanCase& c = GetParam();
  // The archive is called "02" in every case, but it plays a part only where `files` lists "02" as
  // well.
  MemoryFolder folder(c.files, c.folds, "02");
  std::vector<PlanRow> candidates;
  // Positions start at 10 so that they differ from row indexes: a problem that reported the
  // position would read "exists 11" instead of "exists 1".
  for (std::size_t i = 0; i < c.names.size(); ++i) candidates.push_back({c.names[i], static_cast<uint32_t>(i + 10)});
  const Plan plan = MakePlan(candidates, c.policy, folder);
  ASSERT_EQ(plan.lookupError, 0);
  std::vector<std::string> problems;
  // Problems become text in the order the plan gives them, so the comparison below checks that
  // order too.
  for (const PlanProblem& p : plan.problems)
    problems.push_back(p.kind == PlanProblem::Kind::Exists ? "exists " + std::to_string(p.row)
                                                           : "same " + std::to_string(p.row) + " " + std::to_string(p.first));
  EXPECT_EQ(problems, c.problems);
  EXPECT_EQ(plan.refused, c.rows.empty());
  // Even a refused plan keeps one row per candidate. The assertion stops the test before the loop
  // below compares rows that do not line up.
  ASSERT_EQ(plan.rows.size(), c.names.size());
  // For a refused plan only the number of rows is checked, not their actions or names.
  if (!c.rows.empty()) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
      rows.push_back(Shown(plan.rows[i]));
      EXPECT_EQ(plan.rows[i].position, i + 10) << "rows stay in entry order";
    }
    EXPECT_EQ(rows, c.rows);
  }
  // The count is exact: one question however many candidates differ in case, none otherwise.
  // THEME.OGG against theme.ogg on disk expects 0, because there the difference is with a file and
  // not between two candidates.
  EXPECT_EQ(folder.caseQuestions, c.caseQuestions) << "the folder is asked only about names that differ in case";
}

using C = Collision;
// On a duplicate, Overwrite lets the last entry win and skips the earlier ones, while SkipExisting
// keeps the first. Rename takes the lowest number that is free on disk, among names already
// planned and among the entries' own names. In "case, folds, rename", theme.ogg collides with
// Theme.ogg, theme_1.ogg folds to the same name as the entry THEME_1.ogg, and so it becomes
// theme_2.ogg. The prefix makes this suite Table/Plans, which keeps it apart from the plain
// TEST(Plans, ...) cases that use another fixture.
INSTANTIATE_TEST_SUITE_P(
    Table, Plans,
    ::testing::Values(
        // every policy against one existing file and one duplicate
        PlanCase{"refuse", {"a.ogg", "b.ogg", "a.ogg"}, {"b.ogg"}, false, C::Refuse, {}, {"exists 1", "same 2 0"}},
        PlanCase{"refuse, nothing in the way", {"a.ogg", "b.ogg"}, {"c.ogg"}, false, C::Refuse, {"w:a.ogg", "w:b.ogg"}, {}},
        PlanCase{"overwrite", {"a.ogg", "b.ogg", "a.ogg"}, {"b.ogg"}, false, C::Overwrite,
                 {"s:a.ogg", "r:b.ogg", "w:a.ogg"}, {}},
        PlanCase{"skip", {"a.ogg", "b.ogg", "a.ogg"}, {"b.ogg"}, false, C::SkipExisting,
                 {"w:a.ogg", "s:b.ogg", "s:a.ogg"}, {}},
        PlanCase{"rename", {"a.ogg", "b.ogg", "a.ogg"}, {"b.ogg"}, false, C::Rename,
                 {"w:a.ogg", "w:b_1.ogg", "w:a_1.ogg"}, {}},
        // the archive itself in the folder
        PlanCase{"overwrite the archive", {"02", "x"}, {"02"}, false, C::Overwrite, {"a:02", "w:x"}, {}},
        PlanCase{"skip the archive", {"02"}, {"02"}, false, C::SkipExisting, {"s:02"}, {}},
        PlanCase{"rename beside the archive", {"02"}, {"02"}, false, C::Rename, {"w:02_1"}, {}},
        // names that differ in case
        PlanCase{"case, folder keeps case", {"Theme.ogg", "theme.ogg"}, {}, false, C::Refuse,
                 {"w:Theme.ogg", "w:theme.ogg"}, {}, 1},
        PlanCase{"case, folder folds", {"Theme.ogg", "theme.ogg"}, {}, true, C::Refuse, {}, {"same 1 0"}, 1},
        PlanCase{"case, folds, existing", {"THEME.OGG"}, {"theme.ogg"}, true, C::Refuse, {}, {"exists 0"}, 0},
        PlanCase{"case, folds, skip", {"Theme.ogg", "theme.ogg", "x"}, {}, true, C::SkipExisting,
                 {"w:Theme.ogg", "s:theme.ogg", "w:x"}, {}, 1},
        PlanCase{"case, folds, overwrite writes the last", {"Theme.ogg", "theme.ogg"}, {}, true, C::Overwrite,
                 {"s:Theme.ogg", "w:theme.ogg"}, {}, 1},
        PlanCase{"case, folds, rename", {"Theme.ogg", "theme.ogg", "THEME_1.ogg"}, {}, true, C::Rename,
                 {"w:Theme.ogg", "w:theme_2.ogg", "w:THEME_1.ogg"}, {}, 1},
        PlanCase{"case, keeps, rename", {"Theme.ogg", "theme.ogg", "theme.ogg"}, {}, false, C::Rename,
                 {"w:Theme.ogg", "w:theme.ogg", "w:theme_1.ogg"}, {}, 1},
        PlanCase{"case beyond ASCII folds", {"\xC3\x89t\xC3\xA9.ogg", "\xC3\xA9T\xC3\x89.ogg"}, {}, true, C::Refuse, {},
                 {"same 1 0"}, 1},
        PlanCase{"Cyrillic folds", {"\xD0\x9C\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\x98\xD0\xA0"}, {}, true, C::Refuse, {},
                 {"same 1 0"}, 1},
        // renaming against numbered names: on disk, planned, and entries' own names
        PlanCase{"rename past files on disk", {"a.ogg", "a.ogg"}, {"a.ogg", "a_1.ogg", "a_2.ogg"}, false, C::Rename,
                 {"w:a_3.ogg", "w:a_4.ogg"}, {}},
        PlanCase{"rename past an entry's own name", {"a.ogg", "a.ogg", "a_1.ogg"}, {}, false, C::Rename,
                 {"w:a.ogg", "w:a_2.ogg", "w:a_1.ogg"}, {}},
        PlanCase{"rename keeps the extension and leading dots", {"_x", "_x", ".tar.gz", ".tar.gz"}, {}, false,
                 C::Rename, {"w:_x", "w:_x_1", "w:.tar.gz", "w:.tar_1.gz"}, {}},
        PlanCase{"three of one name", {"a", "a", "a"}, {}, false, C::Refuse, {}, {"same 1 0", "same 2 0"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here and needs each name to be
      // unique, so two `what` texts must not differ in punctuation alone. The cast matters because
      // isalnum is undefined for negative char values.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(Plans, RenameStaysLinearInTheNumberOfAlikeNames) {
  // 3000 entries of one name, and numbered names taken on disk: every
  // entry checking every number from 1 again would ask ~9 million times.
  std::set<std::string> files;
  // Takes the even numbers a_2.ogg to a_6000.ogg, leaving the odd ones free, so that the search
  // keeps running into taken names.
  for (unsigned n = 1; n <= 3000; ++n) files.insert(NumberedName("a.ogg", n * 2));
  // Looks a name up in the set directly, where MemoryFolder walks all the files on each call. It
  // holds only a reference, so `files` must outlive it.
  struct CountingFolder final : NameLookup {
    const std::set<std::string>& files;
    int finds = 0;
    explicit CountingFolder(const std::set<std::string>& f) : files(f) {}
    int Find(const std::string& name, Found* found) override {
      ++finds;
      *found = files.count(name) ? Found::File : Found::Nothing;
      return 0;
    }
    int FoldsCase(bool* folds) override {
      *folds = false;
      return 0;
    }
  } folder(files);
  // All rows share position 0, so the checks below tell them apart by index alone.
  const Plan plan = MakePlan(std::vector<PlanRow>(3000, PlanRow{"a.ogg", 0}), Collision::Rename, folder);
  ASSERT_EQ(plan.lookupError, 0);
  EXPECT_EQ(plan.rows[0].name, "a.ogg");
  EXPECT_EQ(plan.rows[1].name, "a_1.ogg");
  EXPECT_EQ(plan.rows[2].name, "a_3.ogg");
  // Row 0 keeps the plain name and row i after it gets the i-th odd number, 2i - 1; for row 2999
  // that is 5997.
  EXPECT_EQ(plan.rows[2999].name, "a_5997.ogg");
  // A set drops repeats, so 3000 names left in it means that no two rows would write the same
  // file.
  std::set<std::string> distinct;
  for (const PlanRow& r : plan.rows) distinct.insert(r.name);
  EXPECT_EQ(distinct.size(), 3000u);
  // The plain name and the numbers 1 to 5997 make about 6000 names; the limit of 18000 allows
  // three lookups for each.
  EXPECT_LE(folder.finds, 3 * 6000) << "checks grow with the names, not their square";
}

// The two names fail at different stages: b.ogg is an entry's own name, while a_1.ogg is asked
// about only when the second a.ogg needs a new one. Either way the plan must carry the error code
// and the name that caused it.
TEST(Plans, AFailedLookupPlansNothing) {
  for (const std::string failOn : {"b.ogg", "a_1.ogg"}) {
    SCOPED_TRACE(failOn);
    MemoryFolder folder({}, false);
    folder.failOn = failOn;
    const Plan plan = MakePlan({{"a.ogg", 0}, {"b.ogg", 1}, {"a.ogg", 2}}, Collision::Rename, folder);
    EXPECT_EQ(plan.lookupError, EIO);
    EXPECT_EQ(plan.lookupName, failOn);
  }
}

TEST(FoldCase, FoldsWhatFoldingFoldersFold) {
  EXPECT_EQ(FoldCase("Theme_01.OGG"), "theme_01.ogg");
  // The multiplication sign U+00D7 sits between the capitals À and Þ but is no letter, so adding
  // 0x20 to the whole range would spoil it.
  EXPECT_EQ(FoldCase("\xC3\x80\xC3\x9E\xC3\x97"), "\xC3\xA0\xC3\xBE\xC3\x97");  // ÀÞ× -> àþ×
  // Ÿ is U+0178 and folds to U+00FF, out of its own block, so no fixed offset to a neighbour
  // covers it.
  EXPECT_EQ(FoldCase("\xC5\x81\xC5\xBB\xC5\xB8"), "\xC5\x82\xC5\xBC\xC3\xBF");  // ŁŻŸ -> łżÿ
  EXPECT_EQ(FoldCase("\xD0\x81\xD0\xAF"), "\xD1\x91\xD1\x8F");  // ЁЯ -> ёя
  EXPECT_EQ(FoldCase("\xCE\xA3\xCF\x83\xCE\xA6\xCF\x86"), "\xCF\x83\xCF\x83\xCF\x86\xCF\x86");  // ΣσΦφ -> σσφφ
  EXPECT_EQ(FoldCase("\xC2\xB5\xCE\xBC"), "\xCE\xBC\xCE\xBC");  // micro sign and mu -> μμ
  // The literal is split because A is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(FoldCase("\xFF" "A"), "\xFF" "a") << "a stray byte stays itself";
}

// Unicode's simple case folding (statuses C and S), read here from the
// data file itself, apart from the build's table.
#include "case_folding_text.inc"
// Reads lines of the form "0041; C; 0061; # name", which gives folds[0x41] = 0x61. Code points
// without such a line stay out of the map, and the caller must treat them as folding to
// themselves.
std::map<char32_t, char32_t> SimpleCaseFolding() {
  std::map<char32_t, char32_t> folds;
  std::istringstream text(kCaseFoldingText);
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    // std::ws drops the blank after the semicolon; with it left in, the status would be " C" and
    // match nothing below.
    std::getline(fields >> std::ws, status, ';');
    std::getline(fields >> std::ws, mapping, ';');
    // Status F lines map to several code points and T lines hold only for Turkic languages, so
    // neither belongs to simple folding.
    if (status == "C" || status == "S") folds[std::stoul(code, nullptr, 16)] = std::stoul(mapping, nullptr, 16);
  }
  return folds;
}

// The one code point of a UTF-8 character of up to three bytes.
char32_t OnlyCodePoint(const std::string& s) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (s.size() == 1) return b(0);
  // For C3 89 this is 0x03 << 6 | 0x09 = 0xC9, which is É.
  if (s.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign. The length alone picks the
  // branch, so a four-byte character must not get here.
  return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

class EveryCodePage : public ::testing::TestWithParam<std::string_view> {};

// Every byte of the code page in a name of its own, in a folder that folds:
// each name collides with exactly the earlier ones whose character folds to
// the same one, and FoldCase tells every pair apart or not as Unicode does.
TEST_P(EveryCodePage, CharactersThatFoldAlikeCollide) {
  const std::optional<CodePage> cp = ParseCodePage(GetParam());
  ASSERT_TRUE(cp);
  const std::map<char32_t, char32_t> folding = SimpleCaseFolding();
  // With an empty map each character would fold to itself and the expectations below would be
  // wrong.
  ASSERT_GT(folding.size(), 1000u) << "CaseFolding.txt read wrong";
  const auto fold = [&](char32_t c) {
    const auto it = folding.find(c);
    return it == folding.end() ? c : it->second;
  };
  std::vector<PlanRow> candidates;
  std::vector<char32_t> chars;
  // Byte values start at 1, so a row's index is its byte minus one: A (0x41) is row 64 and a
  // (0x61) is row 96, which must be reported as colliding with row 64.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string ch = DecodeName(std::string(1, static_cast<char>(byte)), *cp);
    chars.push_back(OnlyCodePoint(ch));
    candidates.push_back({"x" + ch + ".ogg", static_cast<uint32_t>(byte)});
  }
  MemoryFolder folder({}, true);
  // Refuse reports collisions instead of resolving them, and with no files in the folder each
  // problem has to be a SameName.
  const Plan plan = MakePlan(candidates, Collision::Refuse, folder);
  ASSERT_EQ(plan.lookupError, 0);
  std::map<uint32_t, uint32_t> firstOf;  // row -> the first row it collides with
  for (const PlanProblem& p : plan.problems) {
    ASSERT_EQ(p.kind, PlanProblem::Kind::SameName);
    firstOf[p.row] = p.first;
  }
  std::size_t pairs = 0;
  for (uint32_t j = 0; j < chars.size(); ++j) {
    std::optional<uint32_t> first;
    // The search stops at the earliest match, since a problem names the first row of its group and
    // not the one just before it.
    for (uint32_t i = 0; i < j && !first; ++i)
      if (fold(chars[i]) == fold(chars[j])) first = i;
    const auto it = firstOf.find(j);
    // Two empty optionals compare equal, so this also checks that a row without an earlier match
    // has no problem reported.
    EXPECT_EQ(it == firstOf.end() ? std::nullopt : std::optional(it->second), first)
        << "U+" << std::hex << static_cast<uint32_t>(chars[j]);
    // Compares FoldCase directly for each pair, which also catches a wrong fold that the planner's
    // first-match report would not show.
    for (uint32_t i = 0; i < j; ++i) {
      const bool alike = fold(chars[i]) == fold(chars[j]);
      pairs += alike;
      EXPECT_EQ(FoldCase(candidates[i].name) == FoldCase(candidates[j].name), alike)
          << "U+" << std::hex << static_cast<uint32_t>(chars[i]) << " U+" << static_cast<uint32_t>(chars[j]);
    }
  }
  // Keeps the test from passing on characters among which nothing folds alike.
  EXPECT_GE(pairs, 26u) << "at least A-Z fold";
}

INSTANTIATE_TEST_SUITE_P(All, EveryCodePage, ::testing::ValuesIn(CodePageNames()),
                         [](const auto& info) { return "cp" + std::string(info.param); });

}  // namespace
}  // namespace libpak
