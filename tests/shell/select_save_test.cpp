// Selecting rows with the mouse and the keyboard, and saving entries: the
// bytes written, the type list kept between saves, the question before
// replacing a file, the refusal to save over the archive, and an archive
// that pakx replace wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/shell/e2e_actions.h"
#include "tests/shell/fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using paktest::Bytes;
using paktest::PakBuilder;
using paktest::Pattern;

// Drives the program's list and save dialog, then compares the files it writes with the bytes that
// went into the archive. Most tests follow one path: build an archive in memory, write it to the
// test's folder, open it in the program, select a row, wait for its size in the label, save, and
// compare. The builder is kept where a test needs an entry's data offset, and the archive is read
// again at the end to show that saving left it alone. Each test has its own folder and its own
// running copy.
class SelectAndSave : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.started()) << "no window from " << config().exe; }
  // Counts the direct entries of the folder by walking to the end iterator; subfolders count as
  // one and are not entered.
  size_t FilesInDir() const {
    return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  }
  // Declared before app, so it is destroyed after it: the folder outlasts the App object that
  // works in it.
  paktest::TempDir dir;
  App app;
};

// Has no bounds check: at + size must not pass the end of b.
Bytes Slice(const Bytes& b, size_t at, size_t size) { return Bytes(b.begin() + at, b.begin() + at + size); }

TEST_F(SelectAndSave, ClickAndArrowKeysSelect) {
  const ArchiveFile chunks(dir, "chunks.pak", ChunkArchive().Build());
  OpenArchive(app, chunks.path);
  // Without this the later check that the button is enabled would prove nothing.
  ASSERT_FALSE(::IsWindowEnabled(app.saveButton));
  SelectByClick(app, 0, SizeText(700));
  EXPECT_TRUE(::IsWindowEnabled(app.saveButton)) << "selecting did not enable Save file";
  // Each key press moves one row down from the current one, so these four calls visit rows 1 to 4
  // in order.
  SelectNextByKey(app, SizeText(1024));
  SelectNextByKey(app, SizeText(1025));
  SelectNextByKey(app, SizeText(2500));  // StoredSize 0: up to the next entry's data
  SelectNextByKey(app, SizeText(300));
  SelectByClick(app, 1, SizeText(1024));

  // Listing another archive does not disable the button again.
  const ArchiveFile names(dir, "names.pak", NamesArchive().Build());
  OpenArchive(app, names.path);
  EXPECT_TRUE(::IsWindowEnabled(app.saveButton));
  chunks.ExpectUnchanged();
  names.ExpectUnchanged();
}

TEST_F(SelectAndSave, SavesTheEntryBytesUnchanged) {
  const PakBuilder builder = ChunkArchive();
  const ArchiveFile chunks(dir, "chunks.pak", builder.Build());
  OpenArchive(app, chunks.path);
  // In row order. 1024 and 1025 lie on and just past a multiple of 1024, and 2500 is two such
  // blocks and 452 bytes more, so losses at a block's edge would show.
  const int sizes[] = {700, 1024, 1025, 2500, 300};
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    SelectByClick(app, row, SizeText(sizes[row]));
    const std::string out = dir.File("out" + std::to_string(row) + ".ogg");
    SaveEntry(app, out);
    // Stops here if nothing was written, before the file is read.
    ASSERT_TRUE(paktest::FileExists(out));
    EXPECT_TRUE(paktest::ReadFile(out) == Slice(chunks.bytes, builder.DataOffsetOf(row), sizes[row]))
        << "output differs from the entry's bytes";
    EXPECT_TRUE(app.Popups().empty());
    EXPECT_EQ(app.FileSizeText(), SizeText(sizes[row])) << "saving changed the size label";
  }
  EXPECT_EQ(app.FileCountText(), CountText(5));
  chunks.ExpectUnchanged();
}

TEST_F(SelectAndSave, SaveDialogKeepsTypeAndPath) {
  const PakBuilder builder = ChunkArchive();
  const ArchiveFile chunks(dir, "chunks.pak", builder.Build());
  OpenArchive(app, chunks.path);
  SelectByClick(app, 3, SizeText(2500));

  HWND dialog = SaveDialog(app);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialogs::TypeListSelection(dialog), 0);
  EXPECT_EQ(dialogs::TypeListText(dialog, 0), "Ogg files");
  EXPECT_EQ(dialogs::TypeListText(dialog, 1), "Wav files");
  EXPECT_EQ(dialogs::FileNameBoxText(dialog), "");
  // A cancelled save creates nothing.
  const size_t files = FilesInDir();
  // The count above was taken with the dialog already open, so a difference can only come from
  // cancelling.
  dialogs::Cancel(app, dialog);
  EXPECT_EQ(FilesInDir(), files);

  const std::string wav = dir.File("derived.wav");
  // The 1 picks the second type, "Wav files", which the next dialog must still offer.
  SaveEntry(app, wav, 1);
  EXPECT_TRUE(paktest::ReadFile(wav) == Slice(chunks.bytes, builder.DataOffsetOf(3), 2500));

  // The next save offers "Wav files" and the last output; saving over it
  // asks first, then replaces it with the newly selected entry.
  SelectByClick(app, 4, SizeText(300));
  dialog = SaveDialog(app);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialogs::TypeListSelection(dialog), 1) << "the type chosen last is not kept";
  const std::string offered = dialogs::FileNameBoxText(dialog);
  EXPECT_NE(offered.find("derived.wav"), std::string::npos) << "offered \"" << offered << "\"";
  // Confirming the name of an existing file brings up a question window instead of closing the
  // dialog; a null handle means that it never came.
  HWND question = dialogs::Confirm(app, dialog, wav);
  ASSERT_NE(question, nullptr) << "no question before replacing " << wav;
  dialogs::PressButton(question, IDYES);
  // The file may be read only once the dialog is gone and the program has settled; earlier it
  // could still hold the old entry.
  WaitUntil([&] { return !::IsWindow(dialog); });
  app.Settle();
  // The whole file is compared, so the old contents must be cut off too: 300 bytes written over
  // the 2500 without truncating would leave 2500 and fail.
  EXPECT_TRUE(paktest::ReadFile(wav) == Slice(chunks.bytes, builder.DataOffsetOf(4), 300));
  chunks.ExpectUnchanged();
}

// Changes only the part after the last backslash: chunks.pak becomes CHUNKS.PAK while the folders
// keep their case. The path needs a backslash. The lambda takes unsigned char because toupper is
// undefined for negative values.
std::string UpperCaseName(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  std::string upper = path;
  std::transform(upper.begin() + slash + 1, upper.end(), upper.begin() + slash + 1,
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// Windows file names ignore letter case, so both spellings reach the same file, and comparing the
// paths as plain text would miss the second.
TEST_F(SelectAndSave, RefusesToSaveOverTheArchive) {
  const ArchiveFile chunks(dir, "chunks.pak", ChunkArchive().Build());
  OpenArchive(app, chunks.path);
  SelectByClick(app, 1, SizeText(1024));
  // The same file by its own name, and by the name in other letter case.
  for (const std::string& target : {chunks.path, UpperCaseName(chunks.path)}) {
    SCOPED_TRACE(target);
    SaveEntry(app, target);
    ExpectMessageAndDismiss(app, "Cannot save over the archive");
    EXPECT_TRUE(app.Running());
    // Checked inside the loop, so the trace tells which spelling did the damage.
    chunks.ExpectUnchanged();
  }
  // Still usable afterwards.
  SelectByClick(app, 0, SizeText(700));
  EXPECT_EQ(app.Rows().size(), 5u);
}

TEST_F(SelectAndSave, ArchiveCutShortAfterSelectingSavesWhatIsThere) {
  // size is the entry's full length, keep the number of its bytes that remain in the file after
  // the cut.
  struct Cut { int size; size_t keep; };
  // More than a chunk of the entry left, and less than its size below a chunk.
  const Cut cuts[] = {{3000, 1500}, {700, 200}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE("entry of " + std::to_string(c.size) + ", " + std::to_string(c.keep) + " bytes left");
    PakBuilder b;
    // A leading entry puts the cut one last in the file, so shortening the file takes bytes from
    // that entry alone.
    b.Add("head.ogg", Pattern(64, 41));
    b.Add("tail.ogg", Pattern(c.size, 42));
    const Bytes full = b.Build();
    const std::string path = dir.File("cut" + std::to_string(c.size) + ".pak");
    paktest::WriteFile(path, full);
    OpenArchive(app, path);
    // Selected while the file is still whole, so the program knows the full size when the data
    // shrinks beneath it.
    SelectByClick(app, 1, SizeText(c.size));
    // The cut falls inside the entry's data: with {3000, 1500} the file ends 1500 bytes after the
    // entry's start, and the save must yield those 1500 bytes.
    const size_t at = b.DataOffsetOf(1);
    const Bytes cut(full.begin(), full.begin() + at + c.keep);
    paktest::WriteFile(path, cut);

    const std::string out = dir.File("tail" + std::to_string(c.size) + ".ogg");
    SaveEntry(app, out);
    EXPECT_TRUE(app.Popups().empty()) << "a cut-short archive is no error for a save";
    EXPECT_TRUE(app.Running());
    ASSERT_TRUE(paktest::FileExists(out));
    const Bytes written = paktest::ReadFile(out);
    EXPECT_EQ(written.size(), c.keep);
    // If fewer bytes came out than were kept, min compares just those, so a file that is merely
    // short fails the size check above but not this one.
    EXPECT_TRUE(written == Slice(full, at, std::min(written.size(), c.keep))) << "bytes differ";
    EXPECT_TRUE(paktest::ReadFile(path) == cut) << "the archive was changed";
  }
}

TEST_F(SelectAndSave, ReadOnlyArchiveOpensAndSaves) {
  if (config().readonlyArchive.empty()) GTEST_SKIP() << "no --readonly-archive given";
  const std::string path = config().readonlyArchive;
  // The script made the file unwritable for everyone, root included.
  HANDLE probe = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Read straight after the open, since a later call such as CloseHandle may overwrite it.
  const DWORD error = ::GetLastError();
  if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
  // If the file could be written, the rest would pass without testing a read-only archive, so the
  // test stops.
  ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << path << " can be opened for writing";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The file was written by an earlier run from this same function, so the expected bytes are
  // built again here rather than read from the file under test.
  const PakBuilder builder = ReadOnlyArchive();
  const Bytes expected = builder.Build();
  OpenArchive(app, path);
  EXPECT_TRUE(app.Popups().empty()) << "opening a read-only archive failed";
  EXPECT_EQ(app.FileCountText(), CountText(2));
  EXPECT_EQ(app.Rows(), (std::vector<std::string>{"locked.ogg", "sealed.wav"}));
  SelectByClick(app, 0, SizeText(1500));
  const std::string out = dir.File("locked.ogg");
  SaveEntry(app, out);
  EXPECT_TRUE(app.Popups().empty());
  EXPECT_TRUE(paktest::FileExists(out) && paktest::ReadFile(out) == Slice(expected, builder.DataOffsetOf(0), 1500));
  EXPECT_TRUE(paktest::ReadFile(path) == expected);
}

TEST_F(SelectAndSave, ArchiveAnotherProgramWritesWithReadSharingOpensAndSaves) {
  const PakBuilder builder = ChunkArchive();
  const ArchiveFile chunks(dir, "written.pak", builder.Build());
  // Another program has it open for writing and lets others only read.
  HANDLE writer = ::CreateFileA(chunks.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  // While this handle is open, an open that asks for write access fails, and so does one that does
  // not share writing. The program has to ask for reading alone and allow the other writer.
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  OpenArchive(app, chunks.path);
  EXPECT_TRUE(app.Popups().empty()) << "opening an archive held for writing failed";
  EXPECT_EQ(app.FileCountText(), CountText(5));
  SelectByClick(app, 1, SizeText(1024));
  const std::string out = dir.File("kilo.ogg");
  // The writer's handle is closed only after this, so opening, selecting and saving all happen
  // while the file is held.
  SaveEntry(app, out);
  ::CloseHandle(writer);
  EXPECT_TRUE(app.Popups().empty());
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(paktest::FileExists(out) && paktest::ReadFile(out) == Slice(chunks.bytes, builder.DataOffsetOf(1), 1024));
  chunks.ExpectUnchanged();
}

TEST_F(SelectAndSave, ArchiveThatPakxReplacedSavesTheNewBytes) {
  // A missing pakx fails this test, whereas a missing read-only archive only skips its own.
  ASSERT_FALSE(config().pakx.empty()) << "--pakx=<pakx.exe> is needed";
  PakBuilder builder;
  builder.Add("intro.ogg", paktest::PlainData(900, 31));
  builder.Add("theme.ogg", paktest::PlainData(600, 32));
  builder.Add("outro.ogg", paktest::PlainData(400, 33));
  // The archive's name has no extension, so opening it cannot depend on ".pak".
  const ArchiveFile original(dir, "02", builder.Build());
  // Larger than the old data and not the last in the file: it goes after
  // the end, so the entry's DataOffset and StoredSize both change.
  const Bytes replacement = paktest::PlainData(1800, 34);
  const std::string replacementPath = dir.File("mine.ogg");
  paktest::WriteFile(replacementPath, replacement);
  const std::string replacedPath = dir.File("02.new");
  // The quotes go round the whole entry=path word, so a space in the folder's path does not split
  // it. -o sends the result to a new file, which lets the original be checked as unchanged.
  const PakxRun run = RunPakx("replace \"" + original.path + "\" \"theme.ogg=" + replacementPath + "\" -o \"" +
                              replacedPath + "\"");
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  const Bytes replaced = paktest::ReadFile(replacedPath);
  // Also guards the next line: were the file shorter than the replacement, the unsigned
  // subtraction would wrap round to a huge offset.
  ASSERT_GE(replaced.size(), original.bytes.size() + replacement.size()) << "the new data was not appended";
  ASSERT_TRUE(Slice(replaced, replaced.size() - replacement.size(), replacement.size()) == replacement)
      << "the new data is not at the end of the replaced archive";

  OpenArchive(app, replacedPath);
  EXPECT_TRUE(app.Popups().empty()) << "opening the replaced archive failed";
  EXPECT_EQ(app.FileCountText(), CountText(3));
  EXPECT_EQ(app.Rows(), (std::vector<std::string>{"intro.ogg", "theme.ogg", "outro.ogg"}));
  // Holds a reference, so replacement and outro must live until the loop below is done.
  struct Saved { int row; const Bytes& bytes; };
  // Taken from the original archive: the entry after the replaced one must still give its old 400
  // bytes, while row 1 now gives 1800 instead of 600.
  const Bytes outro = Slice(original.bytes, builder.DataOffsetOf(2), 400);
  for (const Saved& s : {Saved{1, replacement}, Saved{2, outro}}) {
    SCOPED_TRACE("row " + std::to_string(s.row));
    SelectByClick(app, s.row, SizeText(static_cast<int>(s.bytes.size())));
    const std::string out = dir.File("saved" + std::to_string(s.row) + ".ogg");
    SaveEntry(app, out);
    EXPECT_TRUE(app.Popups().empty());
    ASSERT_TRUE(paktest::FileExists(out));
    EXPECT_TRUE(paktest::ReadFile(out) == s.bytes) << "the saved file differs from the entry's bytes";
  }
  original.ExpectUnchanged();
  EXPECT_TRUE(paktest::ReadFile(replacedPath) == replaced) << "the replaced archive was changed";
}

}  // namespace
}  // namespace e2e
