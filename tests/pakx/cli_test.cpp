// End to end: pakx as a process over archives built here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#endif

#include "libpak/pak_format.h"
#include "tests/support/audio_bytes.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/run_pakx.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#ifndef _WIN32
#include "tests/support/unwritable.h"
#else
#include <windows.h>
#endif

namespace pakxtest {
namespace {

namespace fs = std::filesystem;
using paktest::EntrySpec;
using paktest::PakBuilder;
using paktest::ReadFile;
using ::testing::HasSubstr;

// Gives a path as UTF-8 bytes whatever the platform's native encoding. In C++17 u8string() yields
// std::string and in C++20 std::u8string, and the cast compiles with both. The temporary lives
// until the returned string has been built from it.
std::string U8(const fs::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

// GoogleTest makes a new fixture object for each test, so no two tests share a folder, an archive
// or remembered bytes. The archive folder and the output folder are siblings under the temporary
// folder, which lets a stray file show up as an extra name in a plain listing of the parent.
class Cli : public ::testing::Test {
 protected:
  // The archive goes to <tmp>/game/02; outputs under <tmp>/out.
  std::string Archive(const PakBuilder& b) {
    // Creating a folder that already exists is no error, so a test may call Archive again. The
    // later archive takes the same path, and archiveBytes_ then describes that one.
    fs::create_directories(fs::path(tmp_.path()) / "game");
    archiveBytes_ = b.Build();
    paktest::WriteFile(archive_, archiveBytes_);
    return archive_;
  }
  // Nothing anywhere but the archive and the output folder, and the archive
  // as it was.
  void ExpectOnlyOutputTouched() {
    // Compares the whole listing, so the output folder has to exist by now: call this after a run
    // that wrote something or after the test made the folder. Tests that expect no output check
    // that out_ is absent instead.
    EXPECT_EQ(FilesIn(tmp_.path()), (std::set<std::string>{"game", "out"}) ) << "written outside the output folder";
    // A temporary or lock file left beside the archive would appear here as a second name.
    EXPECT_EQ(FilesIn(U8(fs::path(tmp_.path()) / "game")), std::set<std::string>{"02"});
    EXPECT_EQ(ReadFile(archive_), archiveBytes_) << "archive changed";
  }

  // Must stay the first member. The two paths below are initialised from it, and members are
  // initialised in the order they are declared.
  paktest::TempDir tmp_;
  std::string archive_ = tmp_.File("game/02");
  // Only a path: nothing creates the folder here, and several tests rely on its absence to show
  // that a refused run made nothing.
  std::string out_ = tmp_.File("out");
  // What the last Archive call wrote. A test that writes to archive_ directly leaves this out of
  // step and can't use the comparisons against it.
  Bytes archiveBytes_;
};

// ---- names -------------------------------------------------------------

struct NameRow {
  // The bytes as stored, before any decoding. Without --codepage they are read as code page 1252,
  // so \x80 becomes the euro sign.
  std::string raw;  // NameChars bytes
  Bytes data;
  std::string file;  // expected file name, UTF-8
};

// All the names go through one extraction with no collision flag, so the expected file names must
// differ from each other, or the run would be refused as a whole.
TEST_F(Cli, HostileNamesStayInsideTheOutputFolder) {
  // Leading dots and each forbidden character become '_', so "../a" gives "___a", while the inner
  // dots of "a/../../b" stay. Trailing dots and spaces are dropped, and device names get '_' in
  // front, with or without an extension. Audio gets the extension of its content unless the name
  // already ends in it in some case: "loud.OGG" stays, but "w.ogg" holding WAV data becomes
  // "w.ogg.wav".
  const std::vector<NameRow> rows = {
      {"../a", PlainData(5, 1), "___a"},
      {"/a", PlainData(5, 2), "_a"},
      {"C:\\a", PlainData(5, 3), "C__a"},
      {"a/../../b", PlainData(5, 4), "a_.._.._b"},
      {"..", PlainData(5, 5), "__"},
      {"CON", PlainData(5, 6), "_CON"},
      {"nul.txt", PlainData(5, 7), "_nul.txt"},
      {"Com1", OggData(9, 8), "_Com1.ogg"},
      {".hidden", PlainData(5, 9), "_hidden"},
      {"", PlainData(5, 10), "entry-9"},
      {"caf\xE9", PlainData(5, 11), "caf\xC3\xA9"},
      {"\x80uro", PlainData(5, 12), "\xE2\x82\xAC" "uro"},
      {"tab\there\x01", PlainData(5, 13), "tab_here_"},
      {"q<>:\"|?*", PlainData(5, 14), "q_______"},
      {"trail. .", PlainData(5, 15), "trail"},
      {"song", OggData(40, 16), "song.ogg"},
      {"loud.OGG", OggData(40, 17), "loud.OGG"},
      {"w.ogg", WavData(40, 18), "w.ogg.wav"},
      {"voice", WavData(40, 19), "voice.wav"},
  };
  PakBuilder b;
  // Added in table order, so a row's position is its entry index. The nameless entry is the tenth
  // row, index 9, hence "entry-9"; a row inserted above it changes that expected name.
  for (const NameRow& r : rows) b.Add(r.raw, r.data);
  Archive(b);

  const Result run = RunPakx({"extract", archive_, "-o", out_, "-q"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::set<std::string> expected;
  for (const NameRow& r : rows) {
    expected.insert(r.file);
    // Comparing the content ties each file to its own row. A name check alone would pass if two
    // entries had been swapped.
    EXPECT_EQ(ReadUtf8Path(out_ + "/" + r.file), r.data) << r.file;
  }
  // The exact set catches extra files as well as missing ones.
  EXPECT_EQ(FilesIn(out_), expected);
  ExpectOnlyOutputTouched();
}

// The same two bytes, C0 E1, decode to U+0410 U+0431 under 1251 and to U+00C0 U+00E1 under the
// default 1252. The expected strings are the UTF-8 forms of these. An unknown code page counts as
// a command line mistake, so it exits with 2.
TEST_F(Cli, CodePageOptionDecodesNames) {
  Archive(PakBuilder().Add("\xC0\xE1", PlainData(3, 1)));  // cp1251: "Аб"
  EXPECT_EQ(RunPakx({"extract", archive_, "-o", out_, "--codepage", "1251"}).exitCode, 0);
  EXPECT_EQ(FilesIn(out_), std::set<std::string>{"\xD0\x90\xD0\xB1"});
  const Result list = RunPakx({"list", archive_, "--json"});
  EXPECT_EQ(nlohmann::json::parse(list.out)[0]["name"], "\xC3\x80\xC3\xA1");  // 1252 by default: "Àá"
  EXPECT_EQ(RunPakx({"list", archive_, "--codepage", "klingon"}).exitCode, 2);
}

// ---- collisions --------------------------------------------------------

// DOS-437's capital and small sigma and phi: one file each where the folder
// ignores case (Windows, and Wine over any folder), two where it does not.
TEST_F(Cli, GreekCaseTwinsAreNumberedWhereTheFolderFolds) {
  // In code page 437, E4 and E5 are capital and small sigma, E8 and ED capital and small phi. The
  // seeds 1 to 4 follow the order of adding, which the loop at the end uses to tell the files
  // apart.
  Archive(PakBuilder()
              .Add("\xE4", PlainData(3, 1))
              .Add("\xE5", PlainData(3, 2))
              .Add("\xE8", PlainData(3, 3))
              .Add("\xED", PlainData(3, 4)));
  const Result r = RunPakx({"extract", archive_, "-o", out_, "--codepage", "437", "--rename"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
#ifdef _WIN32
  // Listed in entry order, not sorted. The first of each pair keeps its name and the second gets
  // "_1", because the two names differ only by case and the folder treats them as one.
  const std::vector<std::string> names{"\xCE\xA3", "\xCF\x83_1", "\xCE\xA6", "\xCF\x86_1"};
#else
  // Outside Windows the temporary folder is expected to tell case apart, so no name needs a
  // number.
  const std::vector<std::string> names{"\xCE\xA3", "\xCF\x83", "\xCE\xA6", "\xCF\x86"};
#endif
  EXPECT_EQ(FilesIn(out_), std::set<std::string>(names.begin(), names.end()));
  // names[k] belongs to entry k, whose data was made with seed k + 1. A number put on the wrong
  // twin would therefore show up as wrong content.
  for (std::size_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(ReadUtf8Path(out_ + "/" + names[k]), PlainData(3, static_cast<uint32_t>(k + 1))) << names[k];
}

struct PolicyRow {
  // Passed to extract as they stand. An empty list stands for the default, which refuses on a
  // collision, and also switches on the exact message check in the test.
  std::vector<std::string> flags;
  int exitCode;
  // The complete folder after the run. The second string is a key into the test's content map, and
  // a word missing from that map makes at() throw.
  std::map<std::string, std::string> files;  // name -> "old", "first", "second", "b"
};
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// PolicyRow. Without it a failing row would be shown as raw bytes.
void PrintTo(const PolicyRow& r, std::ostream* os) {
  *os << "flags:";
  for (const auto& f : r.flags) *os << " " << f;
}


// Cli already derives from testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class CollisionPolicy : public Cli, public ::testing::WithParamInterface<PolicyRow> {};

// Both entries named "a" hold Ogg data and so aim at a.ogg, which already exists. That makes two
// kinds of collision at once: entry against disk and entry against entry. Entry "b" collides with
// nothing and shows whether the rest of the archive is still extracted.
TEST_P(CollisionPolicy, TwoEntriesOneNameAndAFileOnDisk) {
  // The four contents differ in length or bytes, so the content of a.ogg afterwards tells which
  // writer won.
  const Bytes first = OggData(30, 1), second = OggData(40, 2), other = PlainData(7, 3), old = Str("old");
  Archive(PakBuilder().Add("a", first).Add("a", second).Add("b", other));
  fs::create_directories(out_);
  paktest::WriteFile(tmp_.File("out/a.ogg"), old);
  const std::map<std::string, Bytes> content = {{"old", old}, {"first", first}, {"second", second}, {"b", other}};

  std::vector<std::string> args = {"extract", archive_, "-o", out_};
  args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
  const Result run = RunPakx(args);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
  std::set<std::string> names;
  for (const auto& [name, which] : GetParam().files) {
    names.insert(name);
    EXPECT_EQ(ReadFile(tmp_.File("out/" + name)), content.at(which)) << name;
  }
  // FilesIn also reports names the row did not list, so a temporary left behind by a refused or
  // skipped entry fails here.
  EXPECT_EQ(FilesIn(out_), names) << "no temporaries, nothing else";
  ExpectOnlyOutputTouched();
  // Only the refusing row has its messages compared in full. Each clash with the disk is reported
  // per entry, then the clash between the entries, then one line with the choices. Nothing is
  // written in this case, not even the harmless "b".
  if (GetParam().flags.empty()) {
    // Joined through fs::path so that the separator is the platform's own, as in the path pakx
    // prints.
    const std::string shown = U8(fs::path(out_) / "a.ogg");
    EXPECT_EQ(run.err, "pakx: '" + shown + "' exists (entry 0 'a')\n"
                       "pakx: '" + shown + "' exists (entry 1 'a')\n"
                       "pakx: entries 0 and 1 both extract to '" + shown + "'\n"
                       "pakx: nothing extracted; choose --overwrite, --skip-existing or --rename\n");
  }
}

// With --overwrite the later entry wins, so a.ogg ends up as "second". With --skip-existing
// neither "a" is written. With --rename the old file keeps the bare name, so entry 0 becomes
// a_1.ogg and entry 1 becomes a_2.ogg.
INSTANTIATE_TEST_SUITE_P(
    Policies, CollisionPolicy,
    ::testing::Values(PolicyRow{{}, 1, {{"a.ogg", "old"}}},
                      PolicyRow{{"--overwrite"}, 0, {{"a.ogg", "second"}, {"b", "b"}}},
                      PolicyRow{{"--skip-existing"}, 0, {{"a.ogg", "old"}, {"b", "b"}}},
                      PolicyRow{{"--rename"}, 0, {{"a.ogg", "old"}, {"a_1.ogg", "first"}, {"a_2.ogg", "second"}, {"b", "b"}}}));

// A folder where --overwrite puts a file: the message names the file that
// could not be made and ends with the reason, whichever way it was written.
TEST_F(Cli, AFolderInTheWayIsNamedWithTheReasonLast) {
  Archive(PakBuilder().Add("a", OggData(30, 1)).Add("b", PlainData(7, 2)));
  // The inner folder is there to be looked for at the end: the folder in the way must keep its
  // contents, not merely its name.
  fs::create_directories(tmp_.File("out/a.ogg/inside"));
  const Result run = RunPakx({"extract", archive_, "-o", out_, "--overwrite", "-q"});
  EXPECT_EQ(run.exitCode, 1);
  const std::string prefix = "pakx: entry 0 'a': cannot create '" + U8(fs::path(out_) / "a.ogg") + "': ";
  // rfind with position 0 can only match at the very start, so this is a "starts with" test. It
  // asserts because the checks after it examine the same message.
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  // The first newline must also be the last character. That rules out a second line as well as a
  // missing line end.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // Files are written under a temporary name first. The message must give the name the user would
  // know, not the temporary one.
  EXPECT_EQ(run.err.find(".pakx-"), std::string::npos) << "a temporary named: " << run.err;
#ifndef _WIN32
  // Only here is the reason's wording fixed, because it is the system's own text; on Windows the
  // prefix and the single line are what is checked.
  EXPECT_EQ(run.err, prefix + "Is a directory\n");
#endif
  // Entry 1 is still extracted after entry 0 failed. "a.ogg" in this listing is the folder, since
  // FilesIn names folders too and does not descend into them.
  EXPECT_EQ(FilesIn(out_), (std::set<std::string>{"a.ogg", "b"}));
  EXPECT_EQ(FilesIn(tmp_.File("out/a.ogg")), std::set<std::string>{"inside"});
  ExpectOnlyOutputTouched();
}

// Contradicting flags are a command line mistake, exit code 2, and are found before the output
// folder is created.
TEST_F(Cli, PoliciesExcludeEachOther) {
  Archive(PakBuilder().Add("a", PlainData(3, 1)));
  EXPECT_EQ(RunPakx({"extract", archive_, "--overwrite", "--rename", "-o", out_}).exitCode, 2);
  EXPECT_FALSE(fs::exists(out_));
}

// Two runs into the archive's own folder with --overwrite. In the first, entry "02" holds Ogg data
// and becomes 02.ogg, which is a different file from the archive. In the second the data is plain,
// no extension is added, and the target is the archive itself.
TEST_F(Cli, RefusesToReplaceTheArchiveItself) {
  // The archive lies in the output folder under the name an entry gets.
  const Bytes data = OggData(20, 1);
  Archive(PakBuilder().Add("02", data).Add("x", PlainData(4, 2)));
  const Result run = RunPakx({"extract", archive_, "-o", tmp_.File("game"), "--overwrite", "-q"});
  EXPECT_EQ(run.exitCode, 0) << "02.ogg is not the archive: " << run.err;
  // Moves the first run's result aside, so that what the second run does in this folder concerns
  // the archive's name alone.
  fs::rename(tmp_.File("game/02.ogg"), tmp_.File("game/keep"));
  // Now under the same name: an entry whose file would be "02".
  Archive(PakBuilder().Add("02", PlainData(6, 3)));
  const Result refused = RunPakx({"extract", archive_, "-o", tmp_.File("game"), "--overwrite"});
  EXPECT_EQ(refused.exitCode, 1);
  // Named as the output file it would have been.
  const std::string target = (fs::path(tmp_.File("game")) / "02").string();
  // This refusal concerns one entry and not the whole run: the entry counts as failed, the summary
  // line still follows, and the exit code is 1.
  EXPECT_EQ(refused.err, "pakx: entry 0 '02': refusing to overwrite the archive '" + target + "'\n"
                        "pakx: extracted 0 files, 0 bytes, to " + tmp_.File("game") + "; 1 failed\n");
  // ExpectOnlyOutputTouched does not fit here, because the output went into the archive's folder
  // and out_ was never made. Only the archive's bytes are compared.
  EXPECT_EQ(ReadFile(archive_), archiveBytes_);
}

// ---- selectors ---------------------------------------------------------

struct SelectorRow {
  // Names, globs or "#index", added after the options. An empty list selects the whole archive.
  std::vector<std::string> selectors;
  int exitCode;
  // The whole content of the output folder after the run, under file names, which carry the
  // extension pakx adds.
  std::set<std::string> files;
};
void PrintTo(const SelectorRow& r, std::ostream* os) {
  *os << "selectors:";
  for (const auto& s : r.selectors) *os << " " << s;
}


class Selectors : public Cli, public ::testing::WithParamInterface<SelectorRow> {};

// One archive for all rows: two Ogg entries, one WAV and one plain, so a row shows both which
// entries were picked and which extension each one got.
TEST_P(Selectors, PickEntries) {
  Archive(PakBuilder()
              .Add("intro", OggData(10, 1))
              .Add("level1", OggData(10, 2))
              .Add("level2", WavData(20, 3))
              .Add("notes", PlainData(10, 4)));
  std::vector<std::string> args = {"extract", archive_, "-o", out_};
  args.insert(args.end(), GetParam().selectors.begin(), GetParam().selectors.end());
  const Result run = RunPakx(args);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
  EXPECT_EQ(FilesIn(out_), GetParam().files);
}

// An entry picked twice is extracted once: "#0" and "intro" are the same entry, and this is no
// collision. One selector without a match refuses the whole run, so {"intro", "#4"} writes nothing
// although "intro" exists. A plain name must match in full, so "lev" finds neither level.
INSTANTIATE_TEST_SUITE_P(
    Rows, Selectors,
    ::testing::Values(
        SelectorRow{{}, 0, {"intro.ogg", "level1.ogg", "level2.wav", "notes"}},
        SelectorRow{{"intro"}, 0, {"intro.ogg"}},
        SelectorRow{{"level*"}, 0, {"level1.ogg", "level2.wav"}},
        SelectorRow{{"?evel2"}, 0, {"level2.wav"}},
        SelectorRow{{"#3", "#0", "intro"}, 0, {"intro.ogg", "notes"}},
        SelectorRow{{"*"}, 0, {"intro.ogg", "level1.ogg", "level2.wav", "notes"}},
        SelectorRow{{"intro.ogg"}, 2, {}},  // file names are not entry names
        SelectorRow{{"intro", "#4"}, 2, {}},
        SelectorRow{{"lev"}, 2, {}}));

// A selector that matches nothing says what would have: the name in
// another case, a glob, the range of indexes.
TEST_F(Cli, SelectorThatMatchesNothingSaysWhatWould) {
  // The names are chosen so that a hint has one, two or no candidates: two names start with
  // "theme", one is capitalised, and two end in ".wav".
  Archive(PakBuilder()
              .Add("theme_a.ogg", OggData(10, 1))
              .Add("theme_b.ogg", OggData(10, 2))
              .Add("Battle.ogg", OggData(10, 3))
              .Add("chime.wav", WavData(20, 4))
              .Add("door.wav", WavData(20, 5)));
  struct Row {
    std::vector<std::string> command;  // before ARCHIVE
    std::string selector;
    std::string hint;  // after "no entry matches 'SELECTOR'"
  };
  // Plain words are tried as another case, then as the start of a name: "BATTLE" leads to
  // 'Battle*'. A glob is offered in a case that matches, as '*.wav' for "*.WAV". "battle*" gets an
  // explanation and an example name instead. "#5" is one past the last of five entries. "zz" and
  // "*.mp3" match nothing in any case, so no hint follows.
  const Row rows[] = {
      {{"extract"}, "theme", "; did you mean 'theme*' (2 entries)?"},
      {{"extract"}, "THEME_A.OGG", "; did you mean 'theme_a.ogg'?"},
      {{"extract"}, "BATTLE", "; did you mean 'Battle*' (1 entry)?"},
      {{"extract"}, "*.WAV", "; did you mean '*.wav' (2 entries)?"},
      {{"extract"}, "battle*", "; names are matched case by case; without regard to case it matches 1 entry, such as 'Battle.ogg'"},
      {{"extract"}, "#5", "; the archive has 5 entries, #0 to #4"},
      {{"extract"}, "zz", ""},
      {{"extract"}, "*.mp3", ""},
      {{"cat"}, "Door.wav", "; did you mean 'door.wav'?"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command[0] + " " + r.selector);
    std::vector<std::string> args = r.command;
    args.insert(args.end(), {archive_, r.selector});
    // cat writes to standard output and gets no -o; only the extract rows name a folder.
    if (r.command[0] == "extract") args.insert(args.end(), {"-o", out_});
    const Result run = RunPakx(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "pakx: no entry matches '" + r.selector + "'" + r.hint + "\n");
    EXPECT_EQ(run.out, "");
  }
  // Checked once after all the rows, so it covers each of them: an unmatched selector is found
  // before the output folder is made.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(ReadFile(archive_), archiveBytes_);
}

// ---- bad entries -------------------------------------------------------

// Nothing to write, no folder: only bad entries, or none at all.
TEST_F(Cli, NoFolderWhenNothingIsWritten) {
  struct Row {
    const char* what;
    PakBuilder archive;
    int exitCode;
  };
  // EntrySpec's fourth field replaces the stored size and its fifth the stored data offset. "far"
  // therefore points at byte 1073741824, well past the end of the file, and "neg" claims a size of
  // -5. An archive with no entries is not an error and exits with 0.
  const Row rows[] = {
      {"only bad entries",
       PakBuilder()
           .Add(EntrySpec{"far", PlainData(4, 1), std::nullopt, std::nullopt, 1 << 30})
           .Add(EntrySpec{"neg", PlainData(4, 2), std::nullopt, -5, std::nullopt}),
       1},
      {"no entries", PakBuilder(), 0},
      // The folder is asked whether it tells Track from track, then the
      // duplicate refuses everything: the folder made to ask goes again.
      {"refused after asking the folder about case",
       PakBuilder().Add("Track", OggData(300, 1)).Add("track", OggData(300, 2)).Add("x", PlainData(4, 3)).Add(
           "x", PlainData(4, 4)),
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Archive(r.archive);
    // The output is two levels below anything that exists. A run that makes folders and then finds
    // nothing to write has to remove both, and the check on out_ below sees the upper one.
    const Result run = RunPakx({"extract", archive_, "-o", out_ + "/deeper", "-q"});
    EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
    EXPECT_FALSE(fs::exists(out_)) << "a folder for nothing";
  }
}

// Selection, collisions and messages across the windows the directory is
// read in (16,384 entries each).
TEST_F(Cli, ExtractAcrossDirectoryWindows) {
  PakBuilder b;
  for (int i = 0; i < 20000; ++i) {
    // "dup" stands at 2 and at 18000, on different sides of the boundary at 16,384, so the
    // collision is found only if names are remembered from one window to the next. "last" is the
    // very last entry.
    const std::string name = i == 2 || i == 18000 ? "dup" : i == 19999 ? "last" : "e" + std::to_string(i);
    // Sizes run from 1 to 7 bytes and the index is the seed, so a file can be traced back to its
    // entry.
    b.Add(name, PlainData(i % 7 + 1, i));
  }
  Archive(b);
  const std::string dup = U8(fs::path(out_) / "dup");
  // One selector of each kind, reaching into both windows: "#3" and one "dup" lie in the first,
  // "#19000", the other "dup" and the match of "las?" in the second.
  const Result refused = RunPakx({"extract", archive_, "-o", out_, "#3", "dup", "las?", "#19000"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "pakx: entries 2 and 18000 both extract to '" + dup + "'\n"
                         "pakx: nothing extracted; choose --overwrite, --skip-existing or --rename\n");
  // The first index past the end. The unmatched selector is what gets reported, although "dup" on
  // the same line would also collide.
  EXPECT_EQ(RunPakx({"extract", archive_, "-o", out_, "dup", "#20000"}).err,
            "pakx: no entry matches '#20000'; the archive has 20000 entries, #0 to #19999\n");
  EXPECT_FALSE(fs::exists(out_));
  // Numbers are given in archive order, not selector order: entry 2 keeps "dup" and entry 18000
  // becomes "dup_1". The latter holds 18000 % 7 + 1 = 4 bytes.
  const Result renamed = RunPakx({"extract", archive_, "-o", out_, "--rename", "-q", "#3", "dup", "las?", "#19000"});
  EXPECT_EQ(renamed.exitCode, 0) << renamed.err;
  EXPECT_EQ(FilesIn(out_), (std::set<std::string>{"dup", "dup_1", "e3", "e19000", "last"}));
  EXPECT_EQ(ReadFile(tmp_.File("out/dup_1")), PlainData(18000 % 7 + 1, 18000));
  EXPECT_EQ(ReadFile(tmp_.File("out/e19000")), PlainData(19000 % 7 + 1, 19000));
  // Builds on the run before, which left a "dup" on disk. Only one entry is selected now, so the
  // clash is with that file and no longer between entries.
  const Result exists = RunPakx({"extract", archive_, "-o", out_, "#18000"});
  EXPECT_EQ(exists.exitCode, 1);
  EXPECT_EQ(exists.err, "pakx: '" + dup + "' exists (entry 18000 'dup')\n"
                        "pakx: nothing extracted; choose --overwrite, --skip-existing or --rename\n");
  ExpectOnlyOutputTouched();
}

// The bad entries lie between two good ones, so the test shows that the run goes on after a
// failure and still exits with 1.
TEST_F(Cli, BadEntriesAreReportedAndSkipped) {
  PakBuilder b;
  b.Add("good", OggData(50, 1));
  b.Add(EntrySpec{"far", PlainData(4, 2), std::nullopt, std::nullopt, 1 << 30});
  b.Add(EntrySpec{"neg", PlainData(4, 3), std::nullopt, -5, std::nullopt});
  b.Add("last", WavData(30, 4));
  Archive(b);
  const Result run = RunPakx({"extract", archive_, "-o", out_, "-q"});
  EXPECT_EQ(run.exitCode, 1);
  const std::string size = std::to_string(archiveBytes_.size());
  // The range is half open: 4 bytes from 1073741824 end before 1073741828. A negative size has no
  // range to show and gets a message of its own.
  EXPECT_EQ(run.err, "pakx: entry 1 'far': data [1073741824, 1073741828) lies outside the file (" + size +
                         " bytes)\n"
                         "pakx: entry 2 'neg': size -5 is negative\n");
  EXPECT_EQ(FilesIn(out_), (std::set<std::string>{"good.ogg", "last.wav"}));
  EXPECT_EQ(ReadFile(tmp_.File("out/good.ogg")), OggData(50, 1));
  EXPECT_EQ(ReadFile(tmp_.File("out/last.wav")), WavData(30, 4));
  ExpectOnlyOutputTouched();
}

// extract ends with one line on standard error, unless -q: what it wrote
// where, and how many it skipped or could not write.
TEST_F(Cli, ExtractEndsWithASummary) {
  PakBuilder b;
  b.Add("good", OggData(3000, 1));
  b.Add(EntrySpec{"far", PlainData(4, 2), std::nullopt, std::nullopt, 1 << 30});
  b.Add("last", WavData(30, 4));
  b.Add("mine", PlainData(2000, 5));
  Archive(b);
  fs::create_directories(out_);
  // An existing file that only "mine" collides with, so the policies differ in exactly one entry
  // on the first run.
  paktest::WriteFile(tmp_.File("out/mine"), Str("the user's"));
  const std::string bad = "pakx: entry 1 'far': data [1073741824, 1073741828) lies outside the file (" +
                          std::to_string(archiveBytes_.size()) + " bytes)\n";
  struct Row {
    std::vector<std::string> flags;
    std::string err;
  };
  // The rows share one output folder, so their order matters. The first writes 3000 + 30 = 3030
  // bytes, shown as 3.0 KiB, and skips "mine". The second writes 5030 bytes, 4.9 KiB. By the
  // fourth, #0 and #2 exist and both are skipped. The last adds a numbered copy of #2. Those two
  // rows don't select "far", so its message is absent.
  const Row rows[] = {
      {{"--skip-existing"}, bad + "pakx: extracted 2 files, 3.0 KiB, to " + out_ + "; 1 skipped; 1 failed\n"},
      {{"--overwrite"}, bad + "pakx: extracted 3 files, 4.9 KiB, to " + out_ + "; 1 failed\n"},
      {{"--overwrite", "-q"}, bad},
      {{"--skip-existing", "#0", "#2"}, "pakx: extracted 0 files, 0 bytes, to " + out_ + "; 2 skipped\n"},
      {{"--rename", "#2"}, "pakx: extracted 1 file, 30 bytes, to " + out_ + "\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags[0] + (r.flags.size() > 1 ? " " + r.flags[1] : ""));
    std::vector<std::string> args = {"extract", archive_, "-o", out_};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    const Result run = RunPakx(args);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
  }
  ExpectOnlyOutputTouched();
}

// ---- writers ------------------------------------------------------------

// The plan is made before any file is written: one writer or eight give the
// same files, messages and exit code.
TEST_F(Cli, OneWriterOrEightGiveTheSameOutcome) {
  PakBuilder b;
  b.Add("a", OggData(3000, 1)).Add("a", OggData(5000, 2)).Add("b", WavData(700, 3));
  b.Add(EntrySpec{"far", PlainData(4, 4), std::nullopt, std::nullopt, 1 << 30});
  // 3145728 + 123 = 3145851 bytes, by far the largest entry, so with eight writers the small files
  // can finish long before it.
  b.Add("big", OggData((3u << 20) + 123, 5));  // large, off a page boundary
  // i % 150 repeats the names n0 to n49 for i from 150 to 199. That gives fifty more duplicates,
  // each with a size and seed of its own, so the order in which writers finish must not decide who
  // gets a name.
  for (int i = 0; i < 200; ++i) b.Add("n" + std::to_string(i % 150), PlainData(100 + 37 * i, 10 + i));
  Archive(b);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--overwrite"}, {"--skip-existing"}, {"--rename"}}) {
    SCOPED_TRACE(flags.empty() ? "refusing" : flags[0]);
    struct Outcome {
      int exitCode;
      std::string err;
      std::map<std::string, Bytes> files;
    };
    std::vector<Outcome> outcomes;
    for (const char* jobs : {"1", "8"}) {
      // Each writer count gets its own folder, prepared in the same way, so the second run does
      // not meet the files of the first.
      const std::string out = tmp_.File(std::string("out/j") + jobs);
      fs::create_directories(out);
      // Collides with entry 2, the WAV named "b", so every policy also has a file on disk to deal
      // with.
      paktest::WriteFile(out + "/b.wav", Str("old"));
      std::vector<std::string> args = {"extract", archive_, "-o", out, "-q", "-j", jobs};
      args.insert(args.end(), flags.begin(), flags.end());
      const Result run = RunPakx(args);
      Outcome o{run.exitCode, run.err, {}};
      // The two runs name different folders in their messages. Each mention is replaced by the
      // same word so the texts can be compared. The loop ends because the replacement does not
      // contain the path.
      for (std::size_t at; (at = o.err.find(out)) != std::string::npos;) o.err.replace(at, out.size(), "OUT");
      for (const std::string& name : FilesIn(out)) o.files[name] = ReadFile(out + "/" + name);
      outcomes.push_back(std::move(o));
    }
    EXPECT_EQ(outcomes[0].exitCode, outcomes[1].exitCode);
    EXPECT_EQ(outcomes[0].err, outcomes[1].err);
    EXPECT_EQ(outcomes[0].files.size(), outcomes[1].files.size());
    // Compared as a plain condition, since EXPECT_EQ would print the maps, megabytes of file
    // content, when they differ.
    EXPECT_TRUE(outcomes[0].files == outcomes[1].files) << "the files differ";
    EXPECT_EQ(outcomes[0].exitCode, 1) << "the bad entry, or the refusal";
    // The bad entry is reported in the refusing run as well, next to the collisions.
    EXPECT_THAT(outcomes[0].err, HasSubstr("entry 3 'far'"));
  }
  ExpectOnlyOutputTouched();
}

// ---- list --------------------------------------------------------------

TEST_F(Cli, ListJsonParsesBack) {
  PakBuilder b;
  b.Add("intro", OggData(100, 1)).Add("voice", WavData(20, 2)).Add("caf\xE9", PlainData(3, 3));
  Archive(b);
  const Result run = RunPakx({"list", archive_, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json j = nlohmann::json::parse(run.out);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 3u);
  const char* types[] = {"ogg", "wav", "data"};
  const char* names[] = {"intro", "voice", "caf\xC3\xA9"};
  const int sizes[] = {100, 20, 3};
  for (int i = 0; i < 3; ++i) {
    // Counting the keys catches a field added to the short form, which the checks by name would
    // miss.
    EXPECT_EQ(j[i].size(), 5u);
    EXPECT_EQ(j[i]["index"], i);
    EXPECT_EQ(j[i]["name"], names[i]);
    // The builder is asked for the offset, so the test does not repeat the layout of the archive.
    EXPECT_EQ(j[i]["offset"], b.DataOffsetOf(i));
    EXPECT_EQ(j[i]["size"], sizes[i]);
    EXPECT_EQ(j[i]["type"], types[i]);
  }
  // --long adds five keys. For an entry that is not audio they are present with the value null and
  // not left out, as the count of 10 on the plain third entry shows.
  const nlohmann::json longer = nlohmann::json::parse(RunPakx({"list", archive_, "--json", "--long"}).out);
  EXPECT_EQ(longer[2].size(), 10u);
  EXPECT_TRUE(longer[2]["channels"].is_null());
  EXPECT_TRUE(longer[2]["comments"].is_null());
  EXPECT_TRUE(longer[2]["title"].is_null());
}

TEST_F(Cli, ListPlainAndCsv) {
  PakBuilder b;
  b.Add("a,b", OggData(10, 1)).Add("plain", PlainData(5, 2));
  Archive(b);
  // The table rows below are padded for offsets of three digits: nine spaces and three digits fill
  // the 12 columns under "offset".
  const std::string o0 = std::to_string(b.DataOffsetOf(0)), o1 = std::to_string(b.DataOffsetOf(1));
  const Result plain = RunPakx({"list", archive_});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out,
            " index      offset        size  type  name\n"
            "     0         " + o0 + "          10  ogg   a,b\n"
            "     1         " + o1 + "           5  data  plain\n"
            "2 entries, 15 bytes\n");
  const Result csv = RunPakx({"list", archive_, "--csv"});
  // Only the name with a comma is quoted. The totals line of the plain table has no place here,
  // because each CSV line after the header is an entry.
  EXPECT_EQ(csv.out, "index,name,offset,size,type\n0,\"a,b\"," + o0 + ",10,ogg\n1,plain," + o1 + ",5,data\n");
  EXPECT_EQ(RunPakx({"list", archive_, "--csv", "--json"}).exitCode, 2);
}

// Names a terminal or a spreadsheet would act on: shown as the table shows
// them, formulas as text; JSON with DEL and C1 escaped as well.
TEST_F(Cli, ListCsvAndJsonDisarmNames) {
  struct Row {
    std::string raw;  // latin1
    std::string csv;  // the field
    std::string json;  // the string as written, between its quotes
    std::string decoded;  // what it parses back to
  };
  // Some literals are split, as in "a\x7f" "b", because a hex escape would otherwise take the
  // following 'b' or '2' as another digit. In CSV a control character becomes '?', and an
  // apostrophe goes before a leading '=', '+', '-', '@', tab or carriage return. It comes before
  // the quoting, so "=a,b" ends up as '=a,b inside quotes. A later '=' changes nothing.
  const std::vector<Row> rows = {
      {"\x1b]0;pwned\x07", "?]0;pwned?", "\\u001b]0;pwned\\u0007", "\x1b]0;pwned\x07"},
      {"a\x7f" "b", "a?b", "a\\u007fb", "a\x7f" "b"},
      {"\x9b" "2J", "?2J", "\\u009b2J", "\xC2\x9B" "2J"},
      {"x\x85y", "x?y", "x\\u0085y", "x\xC2\x85y"},
      {"=SUM(A1)", "'=SUM(A1)", "=SUM(A1)", "=SUM(A1)"},
      {"+1", "'+1", "+1", "+1"},
      {"-2", "'-2", "-2", "-2"},
      {"@cmd", "'@cmd", "@cmd", "@cmd"},
      {"\tx", "'?x", "\\tx", "\tx"},
      {"\rx", "'?x", "\\rx", "\rx"},
      {"=a,b", "\"'=a,b\"", "=a,b", "=a,b"},
      {"caf\xE9 =", "caf\xC3\xA9 =", "caf\xC3\xA9 =", "caf\xC3\xA9 ="},
  };
  PakBuilder b;
  for (const Row& r : rows) b.Add(r.raw, PlainData(3, 1));
  Archive(b);
  std::string csv = "index,name,offset,size,type\n";
  for (std::size_t i = 0; i < rows.size(); ++i)
    csv += std::to_string(i) + "," + rows[i].csv + "," + std::to_string(b.DataOffsetOf(i)) + ",3,data\n";
  // latin1 maps the bytes 80 to 9F straight to the C1 control characters, so 9B becomes U+009B.
  // Code page 1252, the default, has printable characters in most of these places.
  const Result c = RunPakx({"list", archive_, "--csv", "--codepage", "latin1"});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, csv);
  const Result j = RunPakx({"list", archive_, "--json", "--codepage", "latin1"});
  EXPECT_EQ(j.exitCode, 0) << j.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Searched in the raw output, because parsing undoes the escapes and could not tell an escaped
    // control character from a bare one. The next check parses it, to show that the name survives
    // unchanged.
    EXPECT_NE(j.out.find("\"name\":\"" + rows[i].json + "\""), std::string::npos) << rows[i].csv;
    EXPECT_EQ(nlohmann::json::parse(j.out)[i]["name"], rows[i].decoded);
  }
}

// --long keeps its columns for any channel count, rate and duration.
TEST_F(Cli, ListLongColumnsStayAligned) {
  // Writes a canonical 44-byte WAV header over the start of the data: the fmt chunk at 12,
  // channels at 22, sample rate at 24, byte rate at 28, the data chunk at 36. The byte rate is
  // passed separately and need not fit the sample rate, so a row can choose its duration, which is
  // data / byteRate, freely.
  const auto wav = [](uint16_t channels, uint32_t rate, uint32_t byteRate, uint32_t data) {
    Bytes b = WavData(44 + data, 1);
    const unsigned char fmt[] = {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
    std::copy(fmt, fmt + sizeof fmt, b.begin() + 12);
    b[22] = static_cast<unsigned char>(channels);
    b[23] = static_cast<unsigned char>(channels >> 8);
    libpak::WriteU32LE(&b[24], rate);
    libpak::WriteU32LE(&b[28], byteRate);
    b[32] = 1;
    b[34] = 8;
    std::copy_n("data", 4, b.begin() + 36);
    libpak::WriteU32LE(&b[40], data);
    return b;
  };
  PakBuilder b;
  // 999999 bytes at 1 byte a second last 999999 seconds, that is 277:46:39, next to the largest
  // values the 16-bit channel and 32-bit rate fields can hold.
  b.Add("widest", wav(65535, 4294967295u, 1, 999999));
  // Two seconds longer than the entry above, and shown as "-" instead of a time, so the column
  // keeps its width.
  b.Add("absurd", wav(1, 1, 1, 1000001));
  b.Add("plain", wav(2, 44100, 176400, 17640));
  Archive(b);
  const Result run = RunPakx({"list", "--long", archive_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines;
  // Splits on newlines and counts on the output ending in one, since the next start is always
  // taken from a newline that was found.
  for (std::size_t at = 0; at < run.out.size(); at = run.out.find('\n', at) + 1)
    lines.push_back(run.out.substr(at, run.out.find('\n', at) - at));
  // A header, three entries and the totals line.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const std::size_t nameAt = lines[0].find("name");
  const char* names[] = {"widest", "absurd", "plain"};
  // The name is the last column, so a name that starts where the header's "name" does proves that
  // everything before it kept its width.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[1 + i].find(names[i]), nameAt) << run.out;
  EXPECT_NE(lines[1].find(" 65535  4294967295 277:46:39  "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("           1         -  absurd"), std::string::npos) << lines[2];
}

// A length is shown by one rule wherever it is shown: to the millisecond
// (halves up), and whole seconds from those milliseconds (halves up again):
// list --csv's seconds, list --long's m:ss and the playlist's #EXTINF agree.
TEST_F(Cli, LengthsAgreeInTheListingAndThePlaylist) {
  struct Row {
    const char* name;
    std::size_t samples;  // mono 8-bit at 10000 Hz: 10000 bytes a second
    const char* seconds;
    const char* clock;
    int extinf;
  };
  // The first row tells the two-step rule from a direct one: 0.4999 s rounded straight to seconds
  // is 0, but by way of 500 ms it is 1. In the last, 59500 ms round up to 60 s, which has to carry
  // into the minutes as 1:00 and not read 0:60.
  const Row rows[] = {
      {"just under half", 4999, "0.500", "0:01", 1},   // 0.4999 s shows as 0.500
      {"under half", 4994, "0.499", "0:00", 0},
      {"a tie", 625, "0.063", "0:00", 0},            // 62.5 ms exactly
      {"two and a half", 25000, "2.500", "0:03", 3},
      {"a minute", 595000, "59.500", "1:00", 60},
  };
  PakBuilder b;
  // One byte per sample at 10000 Hz, so the length in milliseconds is samples / 10: 625 samples
  // last 62.5 ms and show as 0.063.
  for (const Row& r : rows)
    b.Add(std::string(r.name) + ".wav",
          paktest::Riff(paktest::Cat({paktest::Chunk("fmt ", paktest::Fmt(1, 10000, 8)),
                                      paktest::Chunk("data", Bytes(r.samples, 0x80))})));
  Archive(b);
  const Result csv = RunPakx({"list", "--csv", "--long", archive_});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const Result table = RunPakx({"list", "--long", archive_});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  const Result album = RunPakx({"soundtrack", archive_, "-o", out_, "-q"});
  ASSERT_EQ(album.exitCode, 0) << album.err;
  const Bytes m3u = ReadFile(U8(fs::path(out_) / "Gravemire" / "Gravemire.m3u8"));
  const std::string playlist(m3u.begin(), m3u.end());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The CSV fragment carries no entry name. It still identifies its row, because the seconds
    // differ in all five rows.
    EXPECT_THAT(csv.out, HasSubstr(std::string(",wav,1,10000,") + r.seconds + ",\n"));
    std::string clock = r.clock;
    // The length is set flush right in a column of 10, so "0:01" gets six spaces in front. The
    // name follows it directly, which ties the length to the entry.
    clock.insert(0, 10 - clock.size(), ' ');
    EXPECT_THAT(table.out, HasSubstr(clock + "  " + r.name + ".wav\n"));
    EXPECT_THAT(playlist, HasSubstr("#EXTINF:" + std::to_string(r.extinf) + "," + r.name + "\n"));
  }
}

// ---- cat ---------------------------------------------------------------

TEST_F(Cli, CatWritesExactlyOneEntry) {
  const Bytes data = OggData(3000, 7);
  Archive(PakBuilder().Add("one", PlainData(10, 1)).Add("two", data).Add("twice", PlainData(4, 3)));
  const Result run = RunPakx({"cat", archive_, "#1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Compared byte by byte: cat may add no line end and translate nothing in binary data.
  EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), data);
  EXPECT_EQ(RunPakx({"cat", archive_, "two"}).out, std::string(data.begin(), data.end()));
  // 'tw*' fits both "two" and "twice". cat refuses before writing, so standard output stays empty
  // and no half answer reaches a pipe.
  const Result many = RunPakx({"cat", archive_, "tw*"});
  EXPECT_EQ(many.exitCode, 2);
  EXPECT_EQ(many.err, "pakx: 'tw*' matches 2 entries; cat takes exactly one\n");
  EXPECT_EQ(many.out, "");
  EXPECT_EQ(RunPakx({"cat", archive_, "#3"}).exitCode, 2);
}

#ifndef _WIN32
// Audio bytes on a terminal only garble it: cat refuses, as gzip -c does.
TEST_F(Cli, CatRefusesATerminal) {
  Archive(PakBuilder().Add("a", OggData(3000, 1)));
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_NONBLOCK
  // lets the read further down return at once when nothing was written; without it the expected
  // outcome would be an endless wait.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  // The other end can be opened only after grantpt and unlockpt, so both come before pakx is
  // started on it.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied into a string.
  const std::string terminal = ptsname(master);
  const Result run = RunPakx({"cat", archive_, "a"}, "", terminal);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "pakx: standard output is a terminal; redirect it to a file or a player\n");
  char b[256];
  const ssize_t got = read(master, b, sizeof b);
  // No data shows as EAGAIN, or as EIO once the other end has been closed, as on Linux. Any count
  // of bytes means that pakx wrote to the terminal.
  EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EIO)) << got << " bytes reached the terminal";
  close(master);
  // The same command with standard output captured: the refusal depends on the terminal and not on
  // the entry.
  EXPECT_EQ(RunPakx({"cat", archive_, "a"}).out.size(), 3000u) << "to a file it writes";
}
#endif

// ---- check -------------------------------------------------------------

TEST_F(Cli, CheckCleanAndBroken) {
  PakBuilder clean;
  clean.Add("a", OggData(10, 1)).Add("b", PlainData(10, 2));
  Archive(clean);
  const Result ok = RunPakx({"check", archive_});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "'" + archive_ + "': 2 entries, no problems\n");

  PakBuilder broken;
  broken.Add("a", OggData(10, 1));
  // With three entries the first data starts at 32 + 64 * 4 = 288, so entry 0 covers [288, 298).
  // This one is moved to 293 and covers [293, 303), which overlaps entry 0 in [293, 298), five
  // bytes.
  broken.Add(EntrySpec{"a", PlainData(10, 2), std::nullopt, std::nullopt, 32 + 64 * 4 + 5});
  // Two problems in one entry, a negative size and an empty name. Both are reported, which brings
  // the total to four problems in three entries.
  broken.Add(EntrySpec{"", PlainData(10, 3), std::nullopt, -1, std::nullopt});
  Archive(broken);
  const Result bad = RunPakx({"check", archive_});
  EXPECT_EQ(bad.exitCode, 1);
  const int o = broken.DataOffsetOf(1);
  EXPECT_EQ(bad.out,
            "entry 1 'a': data [" + std::to_string(o) + ", " + std::to_string(o + 10) + ") overlaps entry 0 in [" +
                std::to_string(o) + ", " + std::to_string(o + 5) + ")\n"
                "entry 1 'a': same name as entry 0\n"
                "entry 2 '': size -1 is negative\n"
                "entry 2 '': empty name\n"
                "'" + archive_ + "': 4 problems\n");
}

// ---- exit codes and messages -------------------------------------------

TEST_F(Cli, ExitCodesAndMessages) {
  // Exit code 3 means that the archive can't be opened or read as one: a missing file, a wrong
  // signature, a file cut short, a folder. Mistakes on the command line give 2.
  const std::string missing = tmp_.File("missing");
  const Result notThere = RunPakx({"list", missing});
  EXPECT_EQ(notThere.exitCode, 3);
  EXPECT_EQ(notThere.err, "pakx: cannot open '" + missing + "': No such file or directory\n");

  paktest::WriteFile(tmp_.File("caps"), PakBuilder().Signature(0x204B4150).Add("a", Str("x")).Build());
  const Result caps = RunPakx({"extract", tmp_.File("caps"), "-o", out_});
  EXPECT_EQ(caps.exitCode, 3);
  EXPECT_EQ(caps.err, "pakx: '" + tmp_.File("caps") + "' is not a pak file\n");
  paktest::WriteFile(tmp_.File("short"), Str("pak "));
  EXPECT_EQ(RunPakx({"check", tmp_.File("short")}).exitCode, 3);
  EXPECT_EQ(RunPakx({"cat", tmp_.path(), "#0"}).exitCode, 3);

  EXPECT_EQ(RunPakx({}).exitCode, 2);
  EXPECT_EQ(RunPakx({"list"}).exitCode, 2);
  EXPECT_EQ(RunPakx({"frobnicate", "x"}).exitCode, 2);
  // "x" does not exist either, yet the result is 2 and not 3: the options are judged before the
  // archive is opened.
  EXPECT_EQ(RunPakx({"list", "x", "--bogus"}).exitCode, 2);
  Archive(PakBuilder().Add("a", PlainData(3, 1)));
  // Runs inside the temporary folder. If an empty -o were taken as the current folder, the entry
  // would land there, and the listing below would show it.
  const Result emptyOut = RunPakx({"extract", archive_, "-o", ""}, tmp_.path());
  EXPECT_EQ(emptyOut.exitCode, 2);
  EXPECT_THAT(emptyOut.err, HasSubstr("pakx: --output: the output folder must not be empty"));
  EXPECT_EQ(FilesIn(tmp_.path()), (std::set<std::string>{"caps", "game", "short"})) << "written into the folder";

  const Result help = RunPakx({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* cmd : {"list", "extract", "cat", "check", "Exit codes", "3  the archive cannot be read"})
    EXPECT_THAT(help.out, HasSubstr(cmd));
  EXPECT_THAT(RunPakx({"extract", "--help"}).out, HasSubstr("--skip-existing"));
  EXPECT_EQ(RunPakx({"--version"}).out, "pakx 1.0.0\nwith " GME_AUDIO_VERSIONS "\n");
  EXPECT_FALSE(fs::exists(out_));
}

// What CLI11 alone would say for these is "A subcommand is required" or
// "The following arguments were not expected".
TEST_F(Cli, CommandLineMistakesSayWhatToDo) {
  Archive(PakBuilder().Add("a", PlainData(3, 1)));
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // -j's value named, and what it should be.
  const std::string jobs = "; N is a number of writers, 1 to 256\n";
  // The commands as pakx lists them for the completions, in its order.
  std::vector<std::string> commands;
  // The table has one tab-separated record a line, with its kind in the first field. Reading the
  // commands from it keeps the expected messages right when a command is added.
  const std::string table = RunPakx({"--cli-table"}).out;
  for (std::size_t at = 0; (at = table.find("\ncommand\t", at)) != std::string::npos;) {
    // Skips "\ncommand\t", nine characters, to the start of the name. The search includes the
    // newline, so the word can only match at the beginning of a line.
    at += 9;
    commands.push_back(table.substr(at, table.find('\t', at) - at));
  }
  // Guards the parsing above: an empty list would otherwise make the expected messages wrong in a
  // way that is hard to trace.
  for (const char* c : {"list", "extract", "cat", "check"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
  // "'extract'", or "'extract' and 'soundtrack'": the commands that take the option.
  const auto owners = [&](const std::string& option) {
    std::vector<std::string> of;
    for (std::size_t at = 0; (at = table.find("\noption\t", at)) != std::string::npos;) {
      at += 8;
      const std::string line = table.substr(at, table.find('\n', at) - at);
      const std::string where = line.substr(0, line.find('\t'));
      std::string names = line.substr(where.size() + 1);
      // The option's names are wrapped in commas, as in ",-j,--jobs,", and searched for as ",-j,".
      // A bare "-j" would also be found inside "--json".
      names = "," + names.substr(0, names.find('\t')) + ",";
      // A "-" in the second field marks an option of pakx itself, which no command owns.
      if (where != "-" && names.find("," + option + ",") != std::string::npos) of.push_back("'" + where + "'");
    }
    std::string out;
    for (std::size_t i = 0; i < of.size(); ++i) out += (i == 0 ? "" : i + 1 == of.size() ? " and " : ", ") + of[i];
    return out;
  };
  // Joins the commands with commas and puts the given word before the last one: " and " where they
  // are listed, " or " where one has to be chosen.
  const auto joined = [&](const std::string& last) {
    std::string out;
    for (std::size_t i = 0; i < commands.size(); ++i)
      out += (i == 0 ? "" : i + 1 == commands.size() ? last : ", ") + commands[i];
    return out;
  };
  // A near miss gets a suggestion, a word far from all commands the full list. In the "chek" row,
  // 437 is the value of --codepage and must not be taken for the command. An option placed too
  // early is shown again in its right place, with its value. For -j, both ends are tried just
  // outside 1 to 256, and so are the attached, "=" and missing forms of the value; "--jobs -q"
  // takes "-q" as the value.
  const Row rows[] = {
      {{"lst", "x"}, 2, "pakx: 'lst' is not a pakx command; did you mean 'list'?\n"},
      {{"exract", "x"}, 2, "pakx: 'exract' is not a pakx command; did you mean 'extract'?\n"},
      {{"--codepage", "437", "chek", "x"}, 2, "pakx: 'chek' is not a pakx command; did you mean 'check'?\n"},
      {{"frobnicate", "x"}, 2, "pakx: 'frobnicate' is not a pakx command; the commands are " + joined(" and ") + "\n"},
      {{}, 2, "pakx: no command given: " + joined(" or ") + " (pakx --help says more)\n"},
      {{"-j", "4", "extract", archive_}, 2,
       "pakx: -j is an option of " + owners("-j") + "; it goes after the command: pakx extract ... -j 4\n"},
      {{"--json", "list", archive_}, 2,
       "pakx: --json is an option of " + owners("--json") + "; it goes after the command: pakx list ... --json\n"},
      {{"-x", "list", archive_}, 2, "pakx: unknown option '-x'; pakx --help lists the commands and options\n"},
      {{"extract", archive_, "-o", out_, "-j", "abc"}, 2, "pakx: -j N: 'abc' is not a number" + jobs},
      {{"extract", archive_, "-o", out_, "-j", "0"}, 2, "pakx: -j N: '0' is out of range" + jobs},
      {{"extract", archive_, "-o", out_, "-j", "257"}, 2, "pakx: -j N: '257' is out of range" + jobs},
      {{"extract", archive_, "-o", out_, "--jobs=4x"}, 2, "pakx: --jobs N: '4x' is not a number" + jobs},
      {{"extract", archive_, "-o", out_, "--jobs", "-q"}, 2, "pakx: --jobs N: '-q' is not a number" + jobs},
      {{"extract", archive_, "-o", out_, "-j"}, 2, "pakx: -j N: no number given" + jobs},
      {{"extract", archive_, "-o", out_, "--jobs="}, 2, "pakx: --jobs N: no number given" + jobs},
      {{"extract", archive_, "-o", out_, "-j300"}, 2, "pakx: -j N: '300' is out of range" + jobs},
      {{"soundtrack", archive_, "-o", out_, "-j", "x1"}, 2, "pakx: -j N: 'x1' is not a number" + jobs},
      {{"-v"}, 0, ""},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const std::string& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result run = RunPakx(r.args);
    EXPECT_EQ(run.exitCode, r.exitCode);
    EXPECT_EQ(run.err, r.err);
  }
  EXPECT_EQ(RunPakx({"-v"}).out, "pakx 1.0.0\nwith " GME_AUDIO_VERSIONS "\n");
  EXPECT_FALSE(fs::exists(out_));
}

// One exit-code table, in pakx --help; options as the man page writes them.
TEST_F(Cli, HelpText) {
  const Result help = RunPakx({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // "pakx help" and "pakx --help" must print the same text, and so must the two forms for a single
  // command below.
  EXPECT_EQ(RunPakx({"help"}).out, help.out);
  EXPECT_THAT(help.out, HasSubstr("collisions refused"));
  const Result extract = RunPakx({"extract", "--help"});
  EXPECT_EQ(RunPakx({"help", "extract"}).out, extract.out);
  EXPECT_THAT(extract.out, HasSubstr("-j,--jobs N "));
  EXPECT_THAT(extract.out, HasSubstr("-o,--output DIR "));
  // UINT is the type name CLI11 prints for an unsigned option by default. The help should show N
  // instead.
  EXPECT_THAT(extract.out, ::testing::Not(HasSubstr("UINT")));
  for (const char* command : {"list", "extract", "cat", "check"}) {
    SCOPED_TRACE(command);
    const Result run = RunPakx({command, "--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, HasSubstr("--codepage CP "));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("128+N"))) << "the table is in pakx --help alone";
    EXPECT_THAT(run.out, HasSubstr("Exit codes: pakx --help"));
  }
}

// The options commands share say the same wherever they are taken: every
// command the table lists (a new one too) needs ARCHIVE, takes --codepage
// and points to the one exit-code table; each one's -o DIR, -j and
// collision flags are checked alike.
TEST_F(Cli, EveryCommandTakesTheSharedOptionsAlike) {
  Archive(PakBuilder().Add("a", PlainData(3, 1)));
  const std::string again = "Run with --help for more information.\n";
  // CLI11's messages go through a text stream: CRLF on Windows.
  const auto lf = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  const std::string table = RunPakx({"--cli-table"}).out;
  std::vector<std::string> commands;
  for (std::size_t at = 0; (at = table.find("\ncommand\t", at)) != std::string::npos;) {
    at += 9;
    commands.push_back(table.substr(at, table.find('\t', at) - at));
  }
  ASSERT_GE(commands.size(), 6u) << table;
  // A command of commands (mod: create, apply, info) is held to this by
  // each of its commands, as "mod create".
  for (std::size_t at = 0; (at = table.find("\nsubcommand\t", at)) != std::string::npos;) {
    // Skips "\nsubcommand\t", twelve characters. The record continues with the parent and then the
    // child, so "mod" and "create" become "mod create".
    at += 12;
    const std::size_t tab = table.find('\t', at), end = table.find('\t', tab + 1);
    const std::string parent = table.substr(at, tab - at);
    // The parent alone takes no archive and leaves the list. For its second and later children
    // there is nothing left to remove, and the call does nothing.
    commands.erase(std::remove(commands.begin(), commands.end(), parent), commands.end());
    commands.push_back(parent + " " + table.substr(tab + 1, end - tab - 1));
  }
  // The first positional a command requires: ARCHIVE, or for mod info MOD.
  const auto first = [&](const std::string& command) {
    const std::string start = "\narg\t" + command + "\t";
    const std::size_t at = table.find(start);
    return at == std::string::npos ? std::string() : table.substr(at + start.size(), table.find('\t', at + start.size()) - at - start.size());
  };
  // "mod create" as the words pakx gets, then `rest`.
  const auto line = [](const std::string& command, std::vector<std::string> rest) {
    std::vector<std::string> words;
    for (std::size_t at = 0;;) {
      const std::size_t space = command.find(' ', at);
      words.push_back(command.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  };
  // The table's option line of `command`'s `names`, or "".
  const auto option = [&](const std::string& command, const std::string& names) {
    const std::string start = "\noption\t" + command + "\t" + names + "\t";
    const std::size_t at = table.find(start);
    return at == std::string::npos ? std::string() : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  };
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    Result r = RunPakx(line(c, {}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(lf(r.err), "pakx: " + first(c) + " is required\n" + again);
    EXPECT_TRUE(first(c) == "ARCHIVE" || c == "mod info") << first(c);
    // The archive is a valid one, so the code page is the only mistake common to all commands.
    r = RunPakx(line(c, {archive_, "--codepage", "x"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(lf(r.err), "pakx: --codepage: unknown code page 'x'\n" + again);
    r = RunPakx(line(c, {"--help"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("--codepage CP "));
    const std::string help = lf(r.out);
    // "Exit codes: pakx --help" and its newline are 24 characters, and they have to be the very
    // end of the text.
    EXPECT_TRUE(help.size() >= 24 && help.compare(help.size() - 24, 24, "Exit codes: pakx --help\n") == 0) << help;
    // Only for a command whose -o record ends in the placeholder DIR. For those the rule against
    // an empty folder name applies.
    if (const std::string o = option(c, "-o,--output"); o.size() > 4 && o.compare(o.size() - 4, 4, "\tDIR") == 0) {
      r = RunPakx(line(c, {archive_, "-o", ""}));
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(lf(r.err), "pakx: --output: the output folder must not be empty\n" + again);
    }
    if (!option(c, "-j,--jobs").empty()) {
      for (const char* j : {"0", "x"}) {
        r = RunPakx(line(c, {archive_, "-o", out_, "-j", j}));
        EXPECT_EQ(r.exitCode, 2);
        // Compared without lf, unlike the messages that CLI11 writes itself.
        EXPECT_EQ(r.err, std::string("pakx: -j N: '") + j + (*j == '0' ? "' is out of range" : "' is not a number") +
                             "; N is a number of writers, 1 to 256\n");
      }
    }
  }
  struct Row {
    std::vector<std::string> flags;
    std::string err;  // "" for soundtrack: --rename is extract's alone
  };
  // The message does not depend on the order of the flags: the first two rows differ in order
  // alone and expect the same text.
  const Row collisions[] = {
      {{"--overwrite", "--skip-existing"}, "pakx: --overwrite excludes --skip-existing\n"},
      {{"--skip-existing", "--overwrite"}, "pakx: --overwrite excludes --skip-existing\n"},
      {{"--rename", "--overwrite"}, "pakx: --overwrite excludes --rename\n"},
      {{"--skip-existing", "--rename"}, "pakx: --skip-existing excludes --rename\n"},
  };
  for (const char* c : {"extract", "soundtrack"}) {
    for (const Row& row : collisions) {
      // soundtrack does not know --rename, so there the message is about an unexpected argument
      // and not about two flags excluding each other.
      const bool rename = std::find(row.flags.begin(), row.flags.end(), "--rename") != row.flags.end();
      SCOPED_TRACE(std::string(c) + " " + row.flags[0] + " " + row.flags[1]);
      std::vector<std::string> args = {c, archive_, "-o", out_};
      args.insert(args.end(), row.flags.begin(), row.flags.end());
      const Result r = RunPakx(args);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(lf(r.err), std::string(c) == "soundtrack" && rename
                           ? "pakx: The following argument was not expected: --rename\n" + again
                           : row.err + again);
    }
  }
  EXPECT_FALSE(fs::exists(out_));
}

// The lines of a text, '\r' taken away.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  // Keeps a last line that has no newline after it. A text that ends in one gives no extra empty
  // line.
  if (!line.empty()) out.push_back(line);
  return out;
}

// Words with the spaces and line breaks between them made one space.
std::string Flowed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

// Finds the word only between characters that are neither letters nor digits, so "list" is not
// found in "listing". The word must not be empty, as the search advances by its length.
bool HasWord(const std::string& text, const std::string& word) {
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) {
    const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + word.size();
    const bool after = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (before && after) return true;
  }
  return false;
}

// Every help fits an 80-column console (a Windows console moves to the next
// line after the 80th character, so 79 at most), broken between words and
// with every option's whole description; pakx --help names every command
// on its first line and in what exit code 1 means.
TEST_F(Cli, HelpFitsEightyColumnsAndNamesEveryCommand) {
  const std::vector<std::string> table = Lines(RunPakx({"--cli-table"}).out);
  std::vector<std::string> commands;
  std::map<std::string, std::vector<std::string>> summaries;  // command ("" before one): its options' texts
  for (const std::string& row : table) {
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      // At the last field tab is npos, and the length passed to substr then reaches to the end of
      // the row. At least one field is always stored, so f[0] below exists even for an empty row.
      const std::size_t tab = row.find('\t', at);
      f.push_back(row.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f[0] == "command") commands.push_back(f[1]);
    if (f[0] == "command") summaries[""].push_back(f[2]);
    // The owner is in field 1 and the description in field 4. Options of pakx itself, marked "-",
    // go under the empty name, together with the summaries of the commands, because pakx --help
    // shows both.
    if (f[0] == "option" && f.size() >= 5) summaries[f[1] == "-" ? "" : f[1]].push_back(f[4]);
    if (f[0] == "arg" && f.size() >= 4) summaries[f[1]].push_back(f[3]);
  }
  ASSERT_GE(commands.size(), 6u);
  // The empty name stands for pakx itself. It is added after the count above, so it does not count
  // as a command.
  commands.insert(commands.begin(), "");
  for (const std::string& command : commands) {
    SCOPED_TRACE("pakx " + command + " --help");
    const Result help = RunPakx(command.empty() ? std::vector<std::string>{"--help"}
                                                : std::vector<std::string>{command, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const std::string& line : Lines(help.out)) EXPECT_LE(line.size(), 79u) << line;
    // Without a description the loop below would check nothing and pass.
    ASSERT_FALSE(summaries[command].empty());
    for (const std::string& summary : summaries[command])
      EXPECT_THAT(Flowed(help.out), HasSubstr(Flowed(summary))) << "cut or split mid-word";
  }

  const std::vector<std::string> lines = Lines(RunPakx({"--help"}).out);
  ASSERT_FALSE(lines.empty());
  std::string partial;  // the lines of exit code 1
  // If no line starts with "  1  ", partial stays empty and the check for each command fails,
  // rather than passing unseen.
  const auto one = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  1  ", 0) == 0; });
  for (auto l = one; l != lines.end() && l->rfind("  2  ", 0) != 0; ++l) partial += *l + "\n";
  // Starts at 1 to leave out the empty name put in front.
  for (std::size_t i = 1; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_TRUE(HasWord(lines[0], commands[i])) << lines[0];
    EXPECT_TRUE(HasWord(partial, commands[i])) << partial;
  }
}

TEST_F(Cli, NothingButFilesOnStandardOutput) {
  Archive(PakBuilder().Add("a", OggData(5000, 1)).Add("b", PlainData(10, 2)));
  const Result run = RunPakx({"extract", archive_, "-o", out_});  // no -q; standard error is no terminal
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  // 5000 + 10 = 5010 bytes, shown as 4.9 KiB. The exact comparison also shows that no progress
  // output was mixed in.
  EXPECT_EQ(run.err, "pakx: extracted 2 files, 4.9 KiB, to " + out_ + "\n") << "no progress line, one summary";
}

#ifdef _WIN32
// The output folder is held open for the whole run, without delete sharing:
// another program cannot rename it (and put a link to another folder in its
// place) while pakx writes into it. Real Windows refuses that already while
// a file in it is open; Wine, and Windows between two files, do not.
TEST_F(Cli, OutputFolderCannotBeRenamedWhileExtracting) {
  PakBuilder b;
  constexpr int kEntries = 1000;
  // A thousand files of 20000 bytes keep pakx busy long enough for the rename attempt to fall into
  // the middle of the run.
  for (int i = 0; i < kEntries; ++i) b.Add("t" + std::to_string(i), OggData(20000, static_cast<uint32_t>(i)));
  Archive(b);
  fs::create_directories(out_);
  const std::wstring out = fs::u8path(out_).wstring(), moved = fs::u8path(out_ + "-moved").wstring();
  std::wstring line = L"\"" + fs::u8path(PAKX_EXE).wstring() + L"\" extract \"" + fs::u8path(archive_).wstring() +
                      L"\" -o \"" + out + L"\" -q";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line it is given, so it gets the string's own buffer
  // and not a constant.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // Once the first file is there, pakx is in the middle of its run.
  bool running = true;
  while (running && FilesIn(out_).empty()) running = WaitForSingleObject(pi.hProcess, 1) == WAIT_TIMEOUT;
  ASSERT_TRUE(running) << "pakx ended before its first file showed";
  const bool renamed = MoveFileExW(out.c_str(), moved.c_str(), 0);
  // Read straight after the move, because the next system call may replace the error code.
  const DWORD why = GetLastError();
  // Asked after the attempt: a refusal shows that the folder is held only if pakx was still
  // running at that moment.
  const bool stillRunning = WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
  EXPECT_FALSE(renamed) << "renamed while pakx wrote into it";
  EXPECT_TRUE(stillRunning) << "too few entries to catch pakx in the middle";
  EXPECT_TRUE(why == ERROR_SHARING_VIOLATION || why == ERROR_ACCESS_DENIED) << why;
  // Should the move have succeeded, the folder is put back, so that the rest of the run and the
  // checks below find it.
  if (renamed) MoveFileExW(moved.c_str(), out.c_str(), 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // A start value other than 0, so that a failed query can't pass for success.
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(FilesIn(out_).size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(ReadFile(out_ + "/t999.ogg"), OggData(20000, 999));
  // Held only while it runs.
  EXPECT_TRUE(MoveFileExW(out.c_str(), moved.c_str(), 0)) << GetLastError();
}
#endif

TEST_F(Cli, ArchiveEndingInsideTheDirectory) {
  PakBuilder b;
  b.Add("a", OggData(10, 1)).Add("b", PlainData(10, 2)).Add("c", PlainData(10, 3));
  Bytes bytes = b.Build();
  // 32 + 64 + 40 = 136 bytes: the header, the whole record of entry 0 and the first 40 bytes of
  // the next.
  bytes.resize(32 + 64 + 40);  // entry 1's fields up to DataOffset are there, its size slot is not
  // Used only to make the folder and the path. The truncated bytes then replace the file, and
  // archiveBytes_ no longer matches it, so it is not compared in this test.
  Archive(PakBuilder());
  paktest::WriteFile(archive_, bytes);
  const Result check = RunPakx({"check", archive_});
  EXPECT_EQ(check.exitCode, 1);
  // Three records of 64 bytes after the 32-byte header would end at 224. Entry 2's record would
  // start at 160, past the end of the file, so only entries 0 and 1 get a line of their own. Their
  // data starts at 288 and 298, also past the end.
  EXPECT_EQ(check.out,
            "directory of 3 entries ends at byte 224, past the end of the file (136 bytes)\n"
            "entry 0 'a': data [288, 298) lies outside the file (136 bytes)\n"
            "entry 1 'b': data [298, 308) lies outside the file (136 bytes)\n"
            "'" + archive_ + "': 3 problems\n");
  const Result list = RunPakx({"list", archive_, "--json"});
  EXPECT_EQ(list.exitCode, 1);
  // The two entries that can be read are still listed as valid JSON, while the exit code of 1
  // tells of the damage.
  EXPECT_EQ(nlohmann::json::parse(list.out).size(), 2u);
}

#ifndef _WIN32
// ---- output failures (POSIX: /dev/full, an immutable folder) ------------

TEST_F(Cli, CatToAFullDevice) {
  Archive(PakBuilder().Add("a", OggData(100000, 1)));
  // Writing to /dev/full always fails with "no space left". The run must report that instead of
  // ending as if the data had arrived.
  const Result run = RunPakx({"cat", archive_, "a"}, "", "/dev/full");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "pakx: cannot write 'standard output': No space left on device\n");
}

TEST_F(Cli, UnwritableFolderLeavesNoFile) {
  Archive(PakBuilder().Add("a", OggData(1000, 1)).Add("b", PlainData(10, 2)));
  fs::create_directories(out_);
  Result run;
  std::string writeError;
  {
    // The block limits the guard to the run itself, so it is gone before the folder is listed and
    // the temporary folder is cleaned up. The expected error text is taken from the guard while it
    // still exists.
    paktest::Unwritable guard(out_);
    // Where the folder can't be made unwritable the test is skipped with the reason, since the
    // extraction would simply succeed.
    if (!guard.failure().empty()) GTEST_SKIP() << guard.failure();
    run = RunPakx({"extract", archive_, "-o", out_, "-q"});
    writeError = guard.writeError();
  }
  EXPECT_EQ(run.exitCode, 1);
  // The unnamed file's final name, or the temporary's where there are none.
  EXPECT_THAT(run.err, HasSubstr("pakx: entry 0 'a': cannot create '" + out_ + "/"));
  EXPECT_THAT(run.err, HasSubstr(writeError));
  // Neither a finished file nor a temporary may remain after the failure.
  EXPECT_EQ(FilesIn(out_), std::set<std::string>{});
}
#endif

}  // namespace
}  // namespace pakxtest
