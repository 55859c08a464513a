// End to end: `pakx replace` as a process. The extract → edit → replace
// --from round trip, backups, -o, and every refusal, which writes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include <cstring>
#include <functional>
#include <filesystem>
#include <map>

#include "pakx/io.h"
#include "tests/support/files.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/run_pakx.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pakxtest {
namespace {

namespace fs = std::filesystem;
using paktest::PakBuilder;
using paktest::ReadFile;
using paktest::WriteFile;

#ifdef _WIN32
const char* const kSeparator = "\\";
#else
const char* const kSeparator = "/";
#endif

// A RIFF/WAVE PCM file of 16-bit samples.
Bytes PcmWav(uint16_t channels, uint32_t rate, uint32_t frames, uint32_t seed) {
  const uint32_t data = frames * channels * 2;
  Bytes b;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i))); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  tag("data");
  u32(data);
  const Bytes samples = paktest::Pattern(data, seed);
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

const std::map<std::string, Bytes>& Fixtures() {
  static const std::map<std::string, Bytes> files = {
#include "audio_fixtures.inc"
  };
  return files;
}
Bytes Fixture(const std::string& name) { return Fixtures().at(name); }

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.File("game"));
    data_ = {PlainData(3000, 1), PlainData(5000, 2), PlainData(100, 3), PcmWav(2, 22050, 800, 4), PlainData(2000, 5)};
    PakBuilder b;
    const char* names[] = {"intro", "loop", "loop", "chime", "last"};
    for (std::size_t i = 0; i < data_.size(); ++i) b.Add(names[i], data_[i]);
    old_ = b.Build();
    for (std::size_t i = 0; i < data_.size(); ++i) offsets_.push_back(static_cast<uint64_t>(b.DataOffsetOf(i)));
    WriteFile(archive_, old_);
  }
  Result Pakx(std::vector<std::string> args) { return RunPakx(args, tmp_.path()); }
  // The files of game/ other than the archive and its backup.
  void ExpectNoTemporary() {
    for (const std::string& n : FilesIn(tmp_.File("game"))) EXPECT_NE(n[0], '.') << "temporary left: " << n;
  }
  // The entries of `archive` as extract writes them, by file name.
  std::map<std::string, Bytes> Entries(const std::string& archive) {
    const std::string dir = tmp_.File("check-" + std::to_string(checks_++));
    const Result r = Pakx({"extract", archive, "-o", dir, "--rename", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, Bytes> files;
    for (const std::string& n : FilesIn(dir)) files[n] = ReadFile(dir + "/" + n);
    return files;
  }
  // `pakx check` of what replace wrote reports what it reports of the old
  // archive (the duplicate name), nothing new.
  void ExpectCheckAsOld(const std::string& archive) {
    const std::string old = tmp_.File("old-02");
    WriteFile(old, old_);
    Result was = Pakx({"check", old}), now = Pakx({"check", archive});
    EXPECT_EQ(now.exitCode, was.exitCode) << now.out << now.err;
    auto shown = [](std::string text, const std::string& path) {
      for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "ARCHIVE");
      return text;
    };
    EXPECT_EQ(shown(now.out, archive), shown(was.out, old));
    EXPECT_EQ(now.err, "");
  }

  paktest::TempDir tmp_;
  std::string archive_ = tmp_.File("game/02");
  std::string backup_ = tmp_.File("game/02.orig");
  std::vector<Bytes> data_;
  std::vector<uint64_t> offsets_;
  Bytes old_;
  int checks_ = 0;
};

TEST_F(Replace, ExtractThenReplaceFromChangesNothingWhenNothingWasEdited) {
  ASSERT_EQ(Pakx({"extract", archive_, "-o", tmp_.File("music"), "--rename", "-q"}).exitCode, 0);
  struct stat before {};
  ASSERT_EQ(::stat(archive_.c_str(), &before), 0);
  const Result r = Pakx({"replace", archive_, "--from", tmp_.File("music")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to change: every file in '" + tmp_.File("music") +
                       "' holds its entry's own bytes; nothing was written\n");
  EXPECT_EQ(ReadFile(archive_), old_);  // cmp
  struct stat after {};
  ASSERT_EQ(::stat(archive_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the archive was rewritten";
  EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"}) << "no backup, no temporary";
}

TEST_F(Replace, ExtractEditOneReplaceFromChangesOnlyThatEntry) {
  const std::string music = tmp_.File("music");
  struct Case {
    const char* name;
    const char* file;
    Bytes data;
  } cases[] = {
      {"smaller, in place", "loop", PlainData(4000, 7)},
      {"larger, appended", "loop_1", PlainData(9000, 8)},
      {"same format wav", "chime.wav", PcmWav(2, 22050, 900, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(archive_, old_);
    fs::remove(backup_);
    fs::remove_all(music);
    ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "--rename", "-q"}).exitCode, 0);
    std::map<std::string, Bytes> expected = Entries(archive_);
    ASSERT_TRUE(expected.count(c.file)) << c.file;
    expected[c.file] = c.data;
    WriteFile(music + "/" + c.file, c.data);
    WriteFile(music + "/notes.txt", Str("mine"));
    const Result r = Pakx({"replace", archive_, "--from", music});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("'" + music + kSeparator + "notes.txt': no entry has this name; left alone\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("wrote '" + archive_ + "'"), std::string::npos) << r.out;
    EXPECT_EQ(Entries(archive_), expected);
    EXPECT_EQ(ReadFile(backup_), old_);
    ExpectCheckAsOld(archive_);
    ExpectNoTemporary();
  }
}

// The names extract gives are the names replace --from looks for, whatever
// makes a name: the type the entry's bytes show, an extension there already
// in another case, characters a file name cannot hold, a leading dot, a
// device name, no name, fewer bytes than the type needs, names that differ
// in case alone. Unedited, every file is its entry's and nothing is said
// of any; an edited one goes into its entry alone.
TEST_F(Replace, ReplaceFromFindsEveryFileExtractWrote) {
  struct Named {
    const char* name;
    Bytes data;
    const char* file;  // what extract names it
  };
  const Named entries[] = {
      {"theme", OggData(3000, 1), "theme.ogg"},
      {"BATTLE.OGG", OggData(2000, 2), "BATTLE.OGG"},
      {"voice.ogg", WavData(1500, 3), "voice.ogg.wav"},
      {"a:b?c", PlainData(700, 4), "a_b_c"},
      {".hidden", PlainData(300, 5), "_hidden"},
      {"CON", PlainData(200, 6), "_CON"},
      {"", PlainData(100, 7), "entry-6"},
      {"tiny", Str("Ogg"), "tiny"},
      {"Theme", OggData(2500, 8), pakx::io::kFoldsCase ? "Theme_1.ogg" : "Theme.ogg"},
  };
  PakBuilder b;
  for (const Named& e : entries) b.Add(e.name, e.data);
  old_ = b.Build();
  const std::string music = tmp_.File("music");
  // Unedited: nothing to change, and no file or entry left unmatched.
  WriteFile(archive_, old_);
  ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "--rename", "-q"}).exitCode, 0);
  std::set<std::string> names;
  for (const Named& e : entries) names.insert(e.file);
  ASSERT_EQ(FilesIn(music), names);
  Result r = Pakx({"replace", archive_, "--from", music});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to change: every file in '" + music + "' holds its entry's own bytes; nothing was written\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(archive_), old_);
  // Edited, one at a time: that entry changes, and no other.
  for (const char* edited : {"a_b_c", "_hidden", "_CON", "entry-6", "tiny"}) {
    SCOPED_TRACE(edited);
    WriteFile(archive_, old_);
    fs::remove(backup_);
    fs::remove_all(music);
    ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "--rename", "-q"}).exitCode, 0);
    std::map<std::string, Bytes> expected = Entries(archive_);
    expected[edited] = PlainData(900, 9);
    WriteFile(music + "/" + edited, expected[edited]);
    r = Pakx({"replace", archive_, "--from", music});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("no file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no entry has this name"), std::string::npos) << r.out;
    EXPECT_EQ(Entries(archive_), expected);
  }
}

TEST_F(Replace, PairsBackupsAndOutput) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  // In place, with a backup by link.
  Result r = Pakx({"replace", archive_, "intro=new"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("the old archive is kept as '" + backup_ + "'"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(backup_), old_);
  EXPECT_EQ(Entries(archive_)["intro"], PlainData(2500, 11));
  // Again: the backup there is the true original and is kept.
  WriteFile(tmp_.File("newer"), PlainData(2600, 12));
  r = Pakx({"replace", archive_, "#0=newer"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("'" + backup_ + "' was there already and is kept as it is: it is the true original"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(backup_), old_);
  ExpectCheckAsOld(archive_);
  // --no-backup.
  fs::remove(backup_);
  r = Pakx({"replace", archive_, "#0=new", "--no-backup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(Entries(archive_)["intro"], PlainData(2500, 11));
  // -o: the archive is only read.
  const Bytes before = ReadFile(archive_);
  r = Pakx({"replace", archive_, "last=newer", "-o", tmp_.File("mod")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(archive_), before);
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(Entries(tmp_.File("mod"))["last"], PlainData(2600, 12));
  ExpectCheckAsOld(tmp_.File("mod"));
  ExpectNoTemporary();
}

TEST_F(Replace, IdenticalBytesWriteNothing) {
  WriteFile(tmp_.File("same"), data_[1]);
  const Result r = Pakx({"replace", archive_, "#1=same"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to change: every replacement holds the entry's own bytes; nothing was written\n");
  EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  EXPECT_EQ(ReadFile(archive_), old_);
}

TEST_F(Replace, RefusalsWriteNothing) {
  WriteFile(tmp_.File("plain"), PlainData(100, 20));
  WriteFile(tmp_.File("wav"), PcmWav(2, 22050, 10, 21));
  WriteFile(tmp_.File("mono.wav"), PcmWav(1, 22050, 10, 22));
  const std::string a = archive_;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // a line of standard error
  } cases[] = {
      {{"replace", a}, 2, "pakx: replace needs SELECTOR=FILE or --from DIR\n"},
      {{"replace", a, "intro"}, 2, "pakx: 'intro' is not SELECTOR=FILE (a name, glob or #N, then '=' and the new file)\n"},
      {{"replace", a, "nothing=plain"}, 2, "pakx: no entry matches 'nothing'; nothing was changed\n"},
      {{"replace", a, "loop=plain"}, 2, "pakx: 'loop' matches 2 entries; a replacement takes exactly one (#N names entry N)\n"},
      {{"replace", a, "#0=plain", "#9=plain"}, 2, "pakx: no entry matches '#9'; nothing was changed\n"},
      {{"replace", a, "#0=missing"}, 1, "pakx: cannot open 'missing': No such file or directory\n"},
      {{"replace", a, "#0=game/02"}, 1, "pakx: 'game/02' is the archive itself, not a replacement for entry 0 'intro'\n"},
      {{"replace", a, "#0=game/./02"}, 1, "pakx: 'game/./02' is the archive itself, not a replacement for entry 0 'intro'\n"},
      {{"replace", a, "#0=wav"}, 1, "pakx: 'wav' is a WAV file, the entry it replaces is data, not audio\n"},
      {{"replace", a, "#0=plain", "intro=plain"}, 1, ""},
      {{"replace", a, "#0=plain", "-o", "game/./02"}, 2, "pakx: 'game/./02' is the archive itself; leave out -o"},
      {{"replace", a, "#0=plain", "--overwrite"}, 2, "pakx: --overwrite requires --output"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& s : c.args) shown += s + " ";
    SCOPED_TRACE(shown);
    const Result r = Pakx(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(archive_), old_);
    EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  }
}

// -o: a new file, or with --overwrite a regular file; never the archive's
// backup (with or without one there yet), and what is not a regular file is
// refused by its name, unopened: a device stays a device, a FIFO is never
// waited for.
TEST_F(Replace, OutputTargets) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  const Bytes other = Str("an older build");
  fs::create_directories(tmp_.File("out-dir"));
#ifdef _WIN32
  const std::string device = "NUL";
#else
  // A device of the test's own where it may make one (root): a pakx that
  // wrote through -o would otherwise turn the machine's /dev/null into a file.
  std::string device = tmp_.File("null");
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
  ASSERT_EQ(::mkfifo(tmp_.File("fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp_.File("file"), tmp_.File("link"));
#endif
  struct Case {
    std::string output;
    bool overwrite, backupThere;
    int exit;
    std::string err;  // all of standard error
  } cases[] = {
      {"file", false, false, 2, "pakx: 'file' exists; add --overwrite to replace it (nothing was changed)\n"},
      {"file", true, false, 0, ""},
      {"fresh", false, false, 0, ""},
      {"game/02.orig", false, true, 2,
       "pakx: 'game/02.orig' is the archive's backup, its original as replace keeps it; -o must name another file "
       "(nothing was changed)\n"},
      {"game/02.orig", true, true, 2,
       "pakx: 'game/02.orig' is the archive's backup, its original as replace keeps it; -o must name another file "
       "(nothing was changed)\n"},
      {"game/../game/02.orig", false, false, 2,
       "pakx: 'game/../game/02.orig' is the archive's backup, its original as replace keeps it; -o must name "
       "another file (nothing was changed)\n"},
      {device, false, false, 2,
       "pakx: '" + device + "' is a device; -o writes the new archive as a new file, or with --overwrite in place "
       "of a regular file (nothing was changed)\n"},
      {device, true, false, 2,
       "pakx: '" + device + "' is a device; -o writes the new archive as a new file, or with --overwrite in place "
       "of a regular file (nothing was changed)\n"},
      {"out-dir", false, false, 2,
       "pakx: 'out-dir' is a folder; -o writes the new archive as a new file, or with --overwrite in place of a "
       "regular file (nothing was changed)\n"},
#ifdef _WIN32
      // The names Windows gives the same file: case ignored, trailing dots dropped.
      {"game/02.ORIG", false, true, 2,
       "pakx: 'game/02.ORIG' is the archive's backup, its original as replace keeps it; -o must name another file "
       "(nothing was changed)\n"},
      {"game/02.orig.", false, true, 2,
       "pakx: 'game/02.orig.' is the archive's backup, its original as replace keeps it; -o must name another file "
       "(nothing was changed)\n"},
#else
      {"fifo", false, false, 2,
       "pakx: 'fifo' is a FIFO (named pipe); -o writes the new archive as a new file, or with --overwrite in place "
       "of a regular file (nothing was changed)\n"},
      {"link", false, false, 2,
       "pakx: 'link' is a symbolic link; -o writes the new archive as a new file, or with --overwrite in place of "
       "a regular file (nothing was changed)\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + (c.overwrite ? " --overwrite" : ""));
    WriteFile(tmp_.File("file"), other);
    fs::remove(tmp_.File("fresh"));
    fs::remove(backup_);
    if (c.backupThere) WriteFile(backup_, old_);
    std::vector<std::string> args = {"replace", archive_, "intro=new", "-o", c.output};
    if (c.overwrite) args.push_back("--overwrite");
    const Result r = Pakx(args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(archive_), old_);
    if (c.backupThere) {
      EXPECT_EQ(ReadFile(backup_), old_);
    } else {
      EXPECT_FALSE(fs::exists(backup_));
    }
    if (c.exit == 0) {
      EXPECT_EQ(Entries(tmp_.File(c.output))["intro"], PlainData(2500, 11));
    } else {
      EXPECT_EQ(ReadFile(tmp_.File("file")), other);
      EXPECT_FALSE(fs::exists(tmp_.File("fresh")));
    }
    ExpectNoTemporary();
  }
#ifndef _WIN32
  struct stat null {};
  ASSERT_EQ(::stat(device.c_str(), &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode)) << device << " is no device any more";
  EXPECT_TRUE(fs::is_fifo(tmp_.File("fifo")));
  EXPECT_TRUE(fs::is_symlink(tmp_.File("link")));
#endif
  EXPECT_TRUE(fs::is_directory(tmp_.File("out-dir")));
  EXPECT_TRUE(fs::is_empty(tmp_.File("out-dir")));
}

// Entries that share a name: extract --overwrite leaves the later one's
// bytes under the name, --skip-existing the earlier one's. The folder cannot
// say which entry the file is, so neither gets it; with --rename each has a
// file of its own, and an edited one goes in.
TEST_F(Replace, EntriesThatShareANameGetAFileOnlyWhenExtractNumberedThem) {
  const std::string music = tmp_.File("music");
  const std::string shared =
      "entry 1 'loop' and entry 2 'loop' share the file name 'loop', and '" + music +
      "' holds one file of that name (extract --overwrite or --skip-existing): which entry it holds cannot be "
      "told, so they are kept as they are; replace one by its number, as '#1=FILE'\n";
  struct Case {
    const char* policy;
    const char* edit;  // the file changed after the extraction ("": none)
    std::string out;   // a line of standard output
    bool changed;      // entry 1 holds the edited bytes
  } cases[] = {
      {"--overwrite", "", shared, false},
      {"--skip-existing", "", shared, false},
      {"--overwrite", "loop", shared, false},
      {"--rename", "loop", "wrote '" + archive_ + "'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.edit);
    WriteFile(archive_, old_);
    fs::remove(backup_);
    fs::remove_all(music);
    fs::create_directories(music);
    ASSERT_EQ(Pakx({"extract", archive_, "-o", music, c.policy, "-q"}).exitCode, 0);
    if (*c.edit) WriteFile(music + "/" + c.edit, PlainData(4000, 7));
    const Result r = Pakx({"replace", archive_, "--from", music});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.changed) {
      std::map<std::string, Bytes> now = Entries(archive_);
      EXPECT_EQ(now["loop"], PlainData(4000, 7));
      EXPECT_EQ(now["loop_1"], data_[2]);
    } else {
      EXPECT_EQ(ReadFile(archive_), old_) << r.out;
      EXPECT_FALSE(fs::exists(backup_));
    }
    ExpectNoTemporary();
  }
}

// SELECTOR=FILE splits at the first '=': an entry whose name holds '=' is
// named by #N, which the message gives.
TEST_F(Replace, ANameWithAnEqualsSignIsShownItsNumber) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  struct Case {
    std::vector<const char*> names;
    std::string err;
  } cases[] = {
      {{"intro", "x=y.bin"},
       "pakx: no entry matches 'x'; 'x=y.bin=new' may mean entry 1 'x=y.bin' with 'new'; SELECTOR=FILE splits at "
       "the first '=', so name that entry as '#1=new'; nothing was changed\n"},
      {{"x", "x=y.bin"},
       "pakx: 'x=y.bin=new' may mean entry 0 'x' with 'y.bin=new' or entry 1 'x=y.bin' with 'new'; SELECTOR=FILE "
       "splits at the first '=', so name that entry as '#1=new'; nothing was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    PakBuilder b;
    for (const char* n : c.names) b.Add(n, PlainData(1000, 3));
    const Bytes archive = b.Build();
    WriteFile(archive_, archive);
    const Result r = Pakx({"replace", archive_, "x=y.bin=new"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(archive_), archive);
    EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  }
  const Result r = Pakx({"replace", archive_, "#1=new"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Entries(archive_)["x=y.bin"], PlainData(2500, 11));
}

#ifndef _WIN32
// A FIFO, a device or a link to one as a replacement, and in --from a FIFO
// or a link to a file elsewhere: refused by name before anything waits for
// a FIFO's writer or reads a file from outside the folder. Names that match
// no entry are shown as `list` shows names.
TEST_F(Replace, WhatIsNotAFileInTheFolderIsRefusedUnopened) {
  const std::string music = tmp_.File("music");
  ASSERT_EQ(::mkfifo(tmp_.File("fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp_.File("fifo"), tmp_.File("fifo-link"));
  WriteFile(tmp_.File("elsewhere"), PlainData(3000, 30));
  struct Case {
    std::vector<std::string> args;
    std::function<void()> prepare;  // the folder's files after extract
    std::string err;                // all of standard error
  } cases[] = {
      {{"#0=fifo"}, [] {}, "pakx: 'fifo' is a FIFO (named pipe), not a file\npakx: nothing was changed\n"},
      {{"#0=/dev/zero"}, [] {}, "pakx: '/dev/zero' is a device, not a file\npakx: nothing was changed\n"},
      {{"#0=fifo-link"}, [] {}, "pakx: 'fifo-link' is not a file but a pipe or device\npakx: nothing was changed\n"},
      {{"--from", music},
       [&] {
         fs::remove(music + "/intro");
         ASSERT_EQ(::mkfifo((music + "/intro").c_str(), 0600), 0);
       },
       "pakx: '" + music + "/intro' is a FIFO (named pipe), not a file\npakx: nothing was changed\n"},
      {{"--from", music},
       [&] {
         fs::remove(music + "/intro");
         fs::create_symlink(tmp_.File("elsewhere"), music + "/intro");
       },
       "pakx: '" + music + "/intro' is a symbolic link; --from takes only the files in the folder itself (give "
       "the file it leads to as SELECTOR=FILE)\npakx: nothing was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove_all(music);
    ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "--rename", "-q"}).exitCode, 0);
    c.prepare();
    std::vector<std::string> args = {"replace", archive_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Pakx(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(archive_), old_);
    EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  }
  // A file name with a newline and an escape in it prints on one line.
  fs::remove_all(music);
  ASSERT_EQ(Pakx({"extract", archive_, "-o", music, "--rename", "-q"}).exitCode, 0);
  WriteFile(music + "/two\nlines\x1b[2J", Str("x"));
  const Result r = Pakx({"replace", archive_, "--from", music});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("'" + music + "/two?lines?[2J': no entry has this name; left alone\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("two\n"), std::string::npos) << r.out;
}
#endif

// Real files from oggenc, opusenc, flac and sox against a 44.1 kHz stereo
// Vorbis entry: refused with a message naming both values; --force takes
// another rate or channel count, never another format.
TEST_F(Replace, PreflightOfRealFiles) {
  const Bytes slot = Fixture("vorbis-44100-stereo.ogg");
  PakBuilder b;
  b.Add("theme.ogg", slot).Add("hit.wav", Fixture("pcm-44100-stereo.wav"));
  const Bytes archive = b.Build();
  const Bytes good = Fixture("vorbis-44100-stereo.ogg");
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  WriteFile(tmp_.File("cut.ogg"), cut);
  for (const auto& [name, bytes] : Fixtures()) WriteFile(tmp_.File(name), bytes);
  struct Case {
    std::string file;
    bool force;
    int exit;
    std::string err;  // part of standard error; "" for none
  } cases[] = {
      {"vorbis-48000-stereo.ogg", false, 1, "'vorbis-48000-stereo.ogg': 48000 Hz, the entry it replaces is 44100 Hz"},
      {"vorbis-48000-stereo.ogg", true, 0, ""},
      {"vorbis-44100-mono.ogg", false, 1, "'vorbis-44100-mono.ogg': 1 channel"},
      {"vorbis-44100-mono.ogg", true, 0, ""},
      {"opus-48000-stereo.opus", true, 1, "Opus"},
      {"flac-44100-stereo.oga", true, 1, "FLAC"},
      {"cut.ogg", true, 1, "cut.ogg"},
      {"pcm-44100-stereo.wav", true, 1, "'pcm-44100-stereo.wav' is a WAV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.force ? " --force" : ""));
    WriteFile(archive_, archive);
    fs::remove(backup_);
    std::vector<std::string> args = {"replace", archive_, "theme.ogg=" + c.file, "--no-backup"};
    if (c.force) args.push_back("--force");
    const Result r = Pakx(args);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    if (c.exit == 0) {
      EXPECT_EQ(Entries(archive_)["theme.ogg"], Fixture(c.file));
      EXPECT_NE(r.out.find("(accepted with --force)"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(archive_), archive);
    }
    EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  }
}

// Another pakx holding the archive's lock (here: this test, through the
// same call): --no-wait refuses and changes nothing; once it is free the
// replace goes through. On Windows the lock is the file's, whatever the
// spelling of its name.
TEST_F(Replace, TheLockOfAnotherPakxIsRespected) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  pakx::io::Handle lock = pakx::io::kNoHandle;
  ASSERT_EQ(pakx::io::System().Lock(archive_, false, &lock), 0);
#ifdef _WIN32
  const std::string spelling = tmp_.File("GAME/02.");
#else
  const std::string spelling = archive_;
#endif
  const Result refused = Pakx({"replace", spelling, "intro=new", "--no-wait"});
  pakx::io::System().Unlock(lock);
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.err, "pakx: another pakx is changing '" + spelling +
                             "'; nothing was changed (run again once it is done, or leave out --no-wait to wait for "
                             "it)\n");
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  const Result r = Pakx({"replace", spelling, "intro=new", "--no-wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Entries(archive_)["intro"], PlainData(2500, 11));
}

#ifndef _WIN32
// A link as the archive (the game's data folder pointing into a store):
// the link stays, the file it leads to gets the new archive and its
// backup beside it.
TEST_F(Replace, ALinkedArchiveStaysALink) {
  fs::create_directories(tmp_.File("store"));
  fs::remove(archive_);
  WriteFile(tmp_.File("store/02"), old_);
  fs::create_symlink("../store/02", archive_);
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  const Result r = Pakx({"replace", archive_, "intro=new"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string target = fs::canonical(tmp_.File("store")).string() + "/02";
  EXPECT_NE(r.out.find("'" + archive_ + "' is a link: the new archive is '" + target + "', the file it leads to\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the old archive is kept as '" + target + ".orig'"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_symlink(archive_));
  EXPECT_EQ(fs::read_symlink(archive_), "../store/02");
  EXPECT_EQ(Entries(archive_)["intro"], PlainData(2500, 11));
  EXPECT_EQ(fs::symlink_status(tmp_.File("store/02.orig")).type(), fs::file_type::regular);
  EXPECT_EQ(ReadFile(tmp_.File("store/02.orig")), old_);
  EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
}
#endif

#ifdef _WIN32
// A program that shares deleting, or has the file mapped (its handle
// closed), still holds it: no rename goes over it, and pakx says so as for
// any other holder.
TEST_F(Replace, HoldersThatShareDeletingOrMapTheFileAreInUseToo) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "a mapped view" : "a handle sharing deleting");
    HANDLE holder = CreateFileW(fs::path(archive_).wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HANDLE mapping = nullptr;
    const void* view = nullptr;
    if (mapped) {
      mapping = CreateFileMappingW(holder, nullptr, PAGE_READONLY, 0, 0, nullptr);
      ASSERT_NE(mapping, nullptr);
      view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      ASSERT_NE(view, nullptr);
      CloseHandle(mapping);
      CloseHandle(holder);
    }
    const Result r = Pakx({"replace", archive_, "intro=new"});
    if (mapped) UnmapViewOfFile(view);
    else CloseHandle(holder);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "pakx: cannot replace '" + archive_ +
                         "': another program has it open; close the program that uses it and run pakx again "
                         "(nothing was changed)\n");
    EXPECT_EQ(ReadFile(archive_), old_);
    EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
  }
}

// Windows drops trailing dots and spaces from a name: "02." and "02 " are
// the file 02, and its backup is 02.orig, which the next replace sees.
TEST_F(Replace, TheBackupIsNamedAfterTheFile) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  for (const char* spelling : {"game/02.", "game/02 "}) {
    SCOPED_TRACE(std::string("'") + spelling + "'");
    WriteFile(archive_, old_);
    fs::remove(backup_);
    const Result r = Pakx({"replace", tmp_.File(spelling), "intro=new"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FilesIn(tmp_.File("game")), (std::set<std::string>{"02", "02.orig"}));
    EXPECT_EQ(ReadFile(backup_), old_);
  }
}

TEST_F(Replace, AnArchiveTheGameHoldsOpenIsNotReplaced) {
  WriteFile(tmp_.File("new"), PlainData(2500, 11));
  // As the game opens it: reading, sharing reading only.
  HANDLE game = CreateFileW(fs::path(archive_).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  const Result r = Pakx({"replace", archive_, "intro=new"});
  CloseHandle(game);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("close the program that uses it"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(archive_), old_);
  EXPECT_EQ(FilesIn(tmp_.File("game")), std::set<std::string>{"02"});
}
#endif

}  // namespace
}  // namespace pakxtest
