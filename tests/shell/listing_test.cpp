// Opening archives: the count and the rows, a cancelled dialog, a file
// without the signature, and relisting longer, shorter and empty archives.
#include <gtest/gtest.h>

#include "tests/shell/e2e_actions.h"
#include "tests/shell/fixtures.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using paktest::PakBuilder;
using paktest::Pattern;

PakBuilder Named(std::initializer_list<const char*> names) {
  PakBuilder b;
  uint32_t seed = 30;
  for (const char* n : names) b.Add(n, Pattern(50 + seed, seed)), ++seed;
  return b;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.started()) << "no window from " << config().exe; }
  paktest::TempDir dir;
  App app;
};

TEST_F(Listing, ShowsCountAndNamesRowByRow) {
  const ArchiveFile names(dir, "names.pak", NamesArchive().Build());
  OpenArchive(app, names.path);
  EXPECT_EQ(app.FileCountText(), CountText(7));
  EXPECT_EQ(app.Rows(), NamesArchiveRows());
  EXPECT_EQ(app.FileSizeText(), SizeText(0));
  EXPECT_EQ(ListSelection(app.entryList), LB_ERR) << "the listing selected a row";
  EXPECT_FALSE(::IsWindowEnabled(app.saveButton)) << "listing enabled Save file";

  // The next open dialog starts with the archive's name; the same archive
  // again gives the same rows, not more.
  HWND dialog = OpenDialog(app);
  ASSERT_NE(dialog, nullptr);
  const std::string offered = dialogs::FileNameBoxText(dialog);
  EXPECT_NE(offered.find("names.pak"), std::string::npos) << "offered \"" << offered << "\"";
  dialogs::Confirm(app, dialog, names.path);
  app.Settle();
  EXPECT_EQ(app.Rows(), NamesArchiveRows());
  EXPECT_EQ(app.FileCountText(), CountText(7));

  // A look at the listed window with a row selected.
  SelectByClick(app, 2, SizeText(102));
  ASSERT_FALSE(config().outDir.empty());
  EXPECT_TRUE(ScreenShot().SaveBmp(config().outDir + "\\window-listed.bmp"));
  names.ExpectUnchanged();
}

TEST_F(Listing, CancelChangesNothing) {
  const ArchiveFile names(dir, "names.pak", NamesArchive().Build());
  OpenArchive(app, names.path);
  SelectByClick(app, 2, SizeText(102));

  HWND dialog = OpenDialog(app);
  ASSERT_NE(dialog, nullptr);
  dialogs::Cancel(app, dialog);
  EXPECT_EQ(app.Rows(), NamesArchiveRows());
  EXPECT_EQ(app.FileCountText(), CountText(7));
  EXPECT_EQ(app.FileSizeText(), SizeText(102));
  EXPECT_EQ(ListSelection(app.entryList), 2);

  // After a cancel the dialog starts empty, and selecting still reads the
  // listed archive.
  dialog = OpenDialog(app);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialogs::FileNameBoxText(dialog), "");
  dialogs::Cancel(app, dialog);
  SelectByClick(app, 4, SizeText(104));
  EXPECT_TRUE(app.Popups().empty());
  names.ExpectUnchanged();
}

TEST_F(Listing, FileWithoutSignatureIsRefusedAndStateKept) {
  const ArchiveFile names(dir, "names.pak", NamesArchive().Build());
  OpenArchive(app, names.path);
  SelectByClick(app, 0, SizeText(100));

  struct Refused { const char* name; uint32_t signature; };
  const Refused refused[] = {
      {"capitals.pak", 0x204B4150},  // "PAK "
      {"zero-ended.pak", 0x006B6170},  // "pak\0"
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const ArchiveFile bad(dir, r.name, Named({"one", "two"}).Signature(r.signature).Build());
    OpenArchive(app, bad.path);
    ExpectMessageAndDismiss(app, "Not a pak file");
    EXPECT_TRUE(app.Running());
    EXPECT_EQ(app.Rows(), NamesArchiveRows());
    EXPECT_EQ(app.FileCountText(), CountText(7));
    EXPECT_EQ(app.FileSizeText(), SizeText(0)) << "the size label is reset on every confirmed open";
    EXPECT_TRUE(::IsWindowEnabled(app.saveButton));
    bad.ExpectUnchanged();
  }
  // The rows still name the listed archive's entries, and that is what a
  // selection reads.
  SelectByClick(app, 5, SizeText(105));
  names.ExpectUnchanged();
}

TEST_F(Listing, RelistingReplacesAllRows) {
  const ArchiveFile longer(dir, "longer.pak", NamesArchive().Build());
  const ArchiveFile shorter(dir, "shorter.pak", Named({"x.ogg", "y.wav"}).Build());
  const ArchiveFile empty(dir, "empty.pak", PakBuilder().Build());
  const ArchiveFile one(dir, "one.pak", Named({"only"}).Build());

  struct Step { const ArchiveFile* archive; int count; std::vector<std::string> rows; };
  const Step steps[] = {
      {&longer, 7, NamesArchiveRows()},
      {&shorter, 2, {"x.ogg", "y.wav"}},  // no rows left over from the longer archive
      {&longer, 7, NamesArchiveRows()},
      {&empty, 0, {}},
      {&one, 1, {"only"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.archive->path);
    OpenArchive(app, s.archive->path);
    EXPECT_EQ(app.FileCountText(), CountText(s.count));
    EXPECT_EQ(app.Rows(), s.rows);
  }
  // The list's rows are the last listing's entries: row 0 is "only".
  SelectByClick(app, 0, SizeText(80));
  for (const ArchiveFile* a : {&longer, &shorter, &empty, &one}) a->ExpectUnchanged();
}

TEST_F(Listing, LongCountWidensTheCountLabel) {
  PakBuilder b;
  for (int i = 0; i < 1000; ++i) b.Add("track" + std::to_string(i), {});
  const ArchiveFile big(dir, "big.pak", b.Build());
  const RECT before = RectInParent(app.fileCountLabel);
  OpenArchive(app, big.path);
  EXPECT_EQ(app.FileCountText(), CountText(1000));
  const RECT after = RectInParent(app.fileCountLabel);
  EXPECT_EQ(after.left, 40);
  EXPECT_EQ(after.top, before.top);
  EXPECT_GT(after.right - after.left, before.right - before.left);
  const std::vector<std::string> rows = app.Rows();
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front(), "track0");
  EXPECT_EQ(rows.back(), "track999");
  EXPECT_EQ(::GetWindowLongA(app.entryList, GWL_STYLE) & WS_VSCROLL, WS_VSCROLL)
      << "no scroll bar with 1000 rows";
  big.ExpectUnchanged();
}

}  // namespace
}  // namespace e2e
