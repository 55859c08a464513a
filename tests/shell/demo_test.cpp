// The demo archive as a user opens it: named "02" like the game's, listed,
// an entry whose stored size is 0 selected and saved. The release check runs
// this against the exe unpacked from the Windows zip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shell/e2e_actions.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

TEST(Demo, OpensListsAndSavesAnEntry) {
  ASSERT_FALSE(config().demoArchive.empty()) << "--demo-archive=<path> is needed";
  paktest::TempDir dir;
  const ArchiveFile demo(dir, "02", paktest::ReadFile(config().demoArchive));
  App app;
  ASSERT_TRUE(app.started()) << "no window from " << config().exe;
  OpenArchive(app, demo.path);
  EXPECT_EQ(app.FileCountText(), CountText(5));
  EXPECT_EQ(app.Rows(),
            (std::vector<std::string>{"theme_a.ogg", "battle.ogg", "ambient_cave.ogg", "chime.wav", "door_open.wav"}));

  // battle.ogg is stored with size 0: its size runs to the next entry.
  SelectByClick(app, 1, SizeText(7507));
  ASSERT_FALSE(config().outDir.empty());
  EXPECT_TRUE(ScreenShot().SaveBmp(config().outDir + "\\window-demo.bmp"));
  const std::string out = dir.File("battle.ogg");
  SaveEntry(app, out);
  ASSERT_TRUE(paktest::FileExists(out));
  EXPECT_TRUE(paktest::ReadFile(out) == Bytes(demo.bytes.begin() + 7270, demo.bytes.begin() + 7270 + 7507))
      << "the saved file differs from the entry's bytes";
  EXPECT_TRUE(app.Popups().empty());
  demo.ExpectUnchanged();
}

}  // namespace
}  // namespace e2e
