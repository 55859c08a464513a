/*
 * Checks the functions that turn an archive's raw names, bytes in some code page, into UTF-8 names
 * fit for files, and those that go the other way or match names against patterns. Each test feeds
 * literals to a free function and compares the exact bytes that come back, so the tests share no
 * state and can run in any order. Non-ASCII text is written as hex escapes, which makes the
 * expected encoding visible byte by byte. The larger sets of cases are tables, either as
 * GoogleTest parameters or as local arrays.
 */
#include "libpak/names.h"

#include <gtest/gtest.h>

#include <set>

#include "libpak/select.h"

namespace libpak {
namespace {

// `raw` holds Windows-1252 bytes and `expected` holds UTF-8, so the two can differ even where
// nothing is replaced. `index` shows up only in the name made for an entry that has none left, as
// in "entry-7".
struct SafeRow {
  std::string raw;
  uint32_t index;
  std::string expected;
};
// Prints the length of `raw` and not its bytes, since some rows hold control characters or bytes
// that are not valid UTF-8.
void PrintTo(const SafeRow& r, std::ostream* os) { *os << "name of " << r.raw.size() << " bytes -> " << r.expected; }


class SafeFileNames : public ::testing::TestWithParam<SafeRow> {};

TEST_P(SafeFileNames, Rewrite) {
  EXPECT_EQ(SafeFileName(GetParam().raw, GetParam().index, CodePage::Windows1252), GetParam().expected);
}

// Only leading dots are replaced, so "../a" gives "___a" while "a/../../b" keeps its inner dots.
// Trailing dots and spaces are dropped. Device names get a "_" in front, whatever their case and
// even with an extension or a space before it ("AUX .x"); COM followed by a superscript one
// counts, COM0 and COM10 do not.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeFileNames,
    ::testing::Values(SafeRow{"theme", 0, "theme"}, SafeRow{"../a", 0, "___a"}, SafeRow{"/a", 0, "_a"},
                      SafeRow{"C:\\a", 0, "C__a"}, SafeRow{"a/../../b", 0, "a_.._.._b"}, SafeRow{".", 0, "_"},
                      SafeRow{"..", 0, "__"}, SafeRow{".hidden", 0, "_hidden"}, SafeRow{"a.b", 0, "a.b"},
                      SafeRow{"", 7, "entry-7"}, SafeRow{"   ", 8, "entry-8"}, SafeRow{"a. . ", 0, "a"},
                      SafeRow{" lead", 0, " lead"}, SafeRow{"<>:\"/\\|?*", 0, "_________"},
                      SafeRow{"a\x01\x1f\x7f" "b", 0, "a___b"}, SafeRow{"\x81\x8d", 0, "__"},  // C1 controls
                      SafeRow{"CON", 0, "_CON"}, SafeRow{"con", 0, "_con"}, SafeRow{"Nul.ogg", 0, "_Nul.ogg"},
                      SafeRow{"AUX .x", 0, "_AUX .x"}, SafeRow{"PRN", 0, "_PRN"}, SafeRow{"COM1", 0, "_COM1"},
                      SafeRow{"lpt9.a.b", 0, "_lpt9.a.b"}, SafeRow{"COM\xB9", 0, "_COM\xC2\xB9"},
                      SafeRow{"COM0", 0, "COM0"}, SafeRow{"COM10", 0, "COM10"}, SafeRow{"CONSOLE", 0, "CONSOLE"},
                      SafeRow{"conin$", 0, "_conin$"}, SafeRow{"x.CON", 0, "x.CON"},
                      SafeRow{"caf\xE9", 0, "caf\xC3\xA9"}, SafeRow{"\x80", 0, "\xE2\x82\xAC"}));

TEST(CodePages, DecodeUpperHalves) {
  EXPECT_EQ(DecodeName("\x80\x9F\xFF", CodePage::Windows1252), "\xE2\x82\xAC\xC5\xB8\xC3\xBF");  // € Ÿ ÿ
  EXPECT_EQ(DecodeName("\xC0\xFF\xA8", CodePage::Windows1251), "\xD0\x90\xD1\x8F\xD0\x81");  // А я Ё
  EXPECT_EQ(DecodeName("\xA5\xB9", CodePage::Windows1250), "\xC4\x84\xC4\x85");               // Ą ą
  EXPECT_EQ(DecodeName("\x82\xE1", CodePage::Dos437), "\xC3\xA9\xC3\x9F");                    // é ß
  // Latin-1 maps 0x80 to the control character U+0080, where Windows-1252 has the euro sign.
  // Decoding lets it through; replacing it is left to SafeFileName.
  EXPECT_EQ(DecodeName("\x80", CodePage::Latin1), "\xC2\x80");
  EXPECT_EQ(DecodeName("plain", CodePage::Dos866), "plain");
}

// What the code page lacks, and every control character, becomes '?'.
TEST(CodePages, EncodeUtf8Text) {
  struct Row {
    std::string utf8;
    CodePage cp;
    std::string bytes;
  };
  const Row rows[] = {
      {"plain", CodePage::Windows1252, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D", CodePage::Windows1252, "caf\xE9 \x80 \x93q\x94"},
      {"\xE9\x90\x98\xF0\x9F\x8E\xB5", CodePage::Windows1252, "??"},
      {"a\tb\xC2\x81", CodePage::Windows1252, "a?b?"},
      {"\xD0\x96", CodePage::Windows1251, "\xC6"},
      {"\xD0\x96", CodePage::Windows1252, "?"},
      {"\xE2\x82\xAC\xC3\xBF", CodePage::Latin1, "?\xFF"},
      {"bad \xFF", CodePage::Windows1252, "bad ?"},  // U+FFFD is in no code page
  };
  for (const Row& r : rows) EXPECT_EQ(EncodeCodePage(r.utf8, r.cp), r.bytes) << r.utf8;
}

// The start of a name that fits, never half a character.
TEST(Names, CutAtACharacter) {
  const std::string bell = "\xE9\x90\x98";
  struct Row {
    std::string utf8;
    std::size_t bytes;
    std::string cut;
  };
  // Two bells are six bytes, so a limit of 5 falls inside the second one and leaves only the first
  // three bytes. If not even one character fits, the result is empty.
  const Row rows[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {bell + bell, 5, bell}, {bell + bell, 6, bell + bell},
      {bell, 2, ""},     {"a\xC3\xA9", 2, "a"}, {"", 0, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(CutUtf8(r.utf8, r.bytes), r.cut) << r.utf8 << " to " << r.bytes;
}

// Inside "12 - ....ogg" only what no name may hold changes.
TEST(Names, PartOfAName) {
  // Unlike SafeFileName, this keeps device names, leading dots and trailing dots or spaces, which
  // do no harm in the middle of a longer name.
  const std::pair<std::string, std::string> rows[] = {
      {"CON", "CON"},   {"..hidden", "..hidden"}, {"end. ", "end. "}, {"a/b\\c:d", "a_b_c_d"},
      {"x\x01y", "x_y"}, {"", "fallback"},
  };
  for (const auto& [title, part] : rows) EXPECT_EQ(SafeNamePart(title, "fallback"), part) << title;
}

// The number may stand alone or follow "Windows-" or "CP"; a name that is not known gives nullopt,
// not a default page.
TEST(CodePages, Parse) {
  EXPECT_EQ(ParseCodePage("1252"), CodePage::Windows1252);
  EXPECT_EQ(ParseCodePage("Windows-1251"), CodePage::Windows1251);
  EXPECT_EQ(ParseCodePage("CP437"), CodePage::Dos437);
  EXPECT_EQ(ParseCodePage("latin1"), CodePage::Latin1);
  EXPECT_EQ(ParseCodePage("utf-8"), std::nullopt);
  EXPECT_EQ(ParseCodePage(""), std::nullopt);
}

TEST(CodePages, EveryListedNameParsesToADifferentPage) {
  std::set<CodePage> seen;
  for (const std::string_view name : CodePageNames()) {
    const auto cp = ParseCodePage(name);
    ASSERT_TRUE(cp) << name;
    // insert reports false for a value already present, so two listed names for one page fail
    // here.
    EXPECT_TRUE(seen.insert(*cp).second) << name;
  }
  EXPECT_EQ(CodePageNames().front(), "1252");  // the default
  // A page added to the list needs this count raised as well.
  EXPECT_EQ(seen.size(), 7u);                  // every CodePage
}

// The comparison ignores case, and another type's extension does not count, hence "song.ogg.wav".
// Data has no extension to add, and a bare "ogg" without a dot is a name, not an extension.
TEST(Extensions, AppendedUnlessPresent) {
  EXPECT_EQ(WithExtension("song", ContentType::Ogg), "song.ogg");
  EXPECT_EQ(WithExtension("song.OGG", ContentType::Ogg), "song.OGG");
  EXPECT_EQ(WithExtension("song.ogg", ContentType::Wav), "song.ogg.wav");
  EXPECT_EQ(WithExtension("song.wav", ContentType::Wav), "song.wav");
  EXPECT_EQ(WithExtension("song", ContentType::Data), "song");
  EXPECT_EQ(WithExtension("ogg", ContentType::Ogg), "ogg.ogg");
}

TEST(Extensions, NumberedBeforeTheLastDot) {
  EXPECT_EQ(NumberedName("name.ogg", 1), "name_1.ogg");
  EXPECT_EQ(NumberedName("a.b.wav", 12), "a.b_12.wav");
  // Without a dot the number goes at the end.
  EXPECT_EQ(NumberedName("plain", 2), "plain_2");
  EXPECT_EQ(NumberedName("_x", 3), "_x_3");
}

TEST(Printing, ControlCharactersShowAsQuestionMarks) {
  // The literal is split because c is a hex digit and would be read as part of the \x7f escape.
  EXPECT_EQ(Printable("a\tb\x7f" "c"), "a?b?c");
  // U+0085 takes two bytes in UTF-8 but is one control character, so it shows as a single '?'.
  EXPECT_EQ(Printable("\xC2\x85x\xC3\xA9"), "?x\xC3\xA9");
}

struct GlobRow {
  std::string pattern, name;
  bool match;
};
void PrintTo(const GlobRow& r, std::ostream* os) { *os << r.pattern << " ~ " << r.name; }

class Globs : public ::testing::TestWithParam<GlobRow> {};
TEST_P(Globs, Match) { EXPECT_EQ(GlobMatch(GetParam().pattern, GetParam().name), GetParam().match); }
// A pattern has to cover the whole name, and case counts. A star may match nothing, so "a*c"
// matches "ac", but "*b*b*" still needs two separate b's and fails on "abz".
INSTANTIATE_TEST_SUITE_P(
    Table, Globs,
    ::testing::Values(GlobRow{"*", "", true}, GlobRow{"*", "abc", true}, GlobRow{"a*", "abc", true},
                      GlobRow{"*c", "abc", true}, GlobRow{"a*c", "ac", true}, GlobRow{"a*c", "ab", false},
                      GlobRow{"?", "", false}, GlobRow{"?", "\xC3\xA9", true},  // one character, two bytes
                      GlobRow{"a?c", "abc", true}, GlobRow{"a?c", "abbc", false}, GlobRow{"*b*b*", "abxbz", true},
                      GlobRow{"*b*b*", "abz", false}, GlobRow{"abc", "abc", true}, GlobRow{"abc", "ABC", false},
                      GlobRow{"a**", "a", true}));

}  // namespace
}  // namespace libpak
