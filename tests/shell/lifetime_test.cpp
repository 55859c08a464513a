// The program's end: every way of closing exits with code 0 and asks
// nothing; log-off ends it at once; two copies run side by side.
#include <gtest/gtest.h>

#include "tests/shell/e2e_actions.h"
#include "tests/shell/fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

// Runs copies of the window program and checks how they end. A table pairs a readable name with a
// function that sends the matching message to the main window; the first test walks it with an
// archive open and a row selected, so closing is tried with state loaded. The other tests check
// that a called-off session end leaves the program running, and that two copies keep their own
// list, selection and size label.
struct CloseRoute {
  const char* name;
  void (*close)(HWND main);
};

const CloseRoute kRoutes[] = {
    {"WM_CLOSE", [](HWND w) { ::PostMessageA(w, WM_CLOSE, 0, 0); }},
    {"Close in the system menu", [](HWND w) { ::PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    {"Alt+F4", [](HWND w) { ::PostMessageA(w, WM_SYSKEYDOWN, VK_F4, 0x203E0001); }},
    {"log-off", [](HWND w) {
       // Sent, not posted, as Windows itself delivers it. The program may be gone before it
       // answers, so the result is ignored and 5000 ms bounds the wait; the exit code decides.
       DWORD_PTR ignored = 0;
       ::SendMessageTimeoutA(w, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 5000, &ignored);
     }},
};

TEST(Lifetime, EveryCloseExitsWithZero) {
  paktest::TempDir dir;
  const ArchiveFile chunks(dir, "chunks.pak", ChunkArchive().Build());
  for (const CloseRoute& r : kRoutes) {
    SCOPED_TRACE(r.name);
    // Each route ends its process, so every pass needs a fresh copy.
    App app;
    ASSERT_TRUE(app.started());
    OpenArchive(app, chunks.path);
    SelectByClick(app, 0, SizeText(700));
    r.close(app.main());
    EXPECT_EQ(app.WaitForExit(), 0u);
  }
  chunks.ExpectUnchanged();
}

TEST(Lifetime, EndSessionWithoutLogOffChangesNothing) {
  App app;
  ASSERT_TRUE(app.started());
  ::SendMessageA(app.main(), WM_ENDSESSION, FALSE, 0);
  // SendMessage has returned by now, yet a wrong shutdown or message box could still follow;
  // settling gives it time to show.
  app.Settle();
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(::IsWindowVisible(app.main()));
  EXPECT_TRUE(app.Popups().empty());
  ::PostMessageA(app.main(), WM_CLOSE, 0, 0);
  EXPECT_EQ(app.WaitForExit(), 0u);
}

TEST(Lifetime, TwoCopiesWorkIndependently) {
  paktest::TempDir dir;
  const ArchiveFile chunks(dir, "chunks.pak", ChunkArchive().Build());
  const ArchiveFile names(dir, "names.pak", NamesArchive().Build());
  App first;
  App second("ignored /arguments \"C:\\nothing here\"");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  // Two different windows prove that the second start did not just hand over to the first.
  ASSERT_NE(first.main(), second.main());
  // Both start at the centre, one over the other; side by side a click
  // reaches the copy it is meant for.
  ::SetWindowPos(first.main(), nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::SetWindowPos(second.main(), nullptr, 620, 420, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  first.Settle();
  second.Settle();

  OpenArchive(second, chunks.path);
  EXPECT_EQ(first.FileCountText(), CountText(0));
  EXPECT_TRUE(first.Rows().empty());
  OpenArchive(first, names.path);
  // Selections alternate between the copies: the first must still show 0 here, and the second must
  // keep 1025 after the first selects its 100-byte entry.
  SelectByClick(second, 2, SizeText(1025));
  EXPECT_EQ(first.FileSizeText(), SizeText(0));
  SelectByClick(first, 0, SizeText(100));
  EXPECT_EQ(second.FileSizeText(), SizeText(1025));

  // Both at once on the same archive.
  OpenArchive(first, chunks.path);
  const std::string out1 = dir.File("first.ogg"), out2 = dir.File("second.ogg");
  // The second copy still has row 2 selected from above, so both save the same entry.
  SelectByClick(first, 2, SizeText(1025));
  SaveEntry(first, out1);
  SaveEntry(second, out2);
  EXPECT_TRUE(paktest::ReadFile(out1) == paktest::ReadFile(out2));

  ::PostMessageA(first.main(), WM_CLOSE, 0, 0);
  EXPECT_EQ(first.WaitForExit(), 0u);
  EXPECT_TRUE(second.Running());
  // Selecting again shows that the survivor can still read its archive, not merely that its
  // process exists.
  SelectByClick(second, 0, SizeText(700));
  ::PostMessageA(second.main(), WM_CLOSE, 0, 0);
  EXPECT_EQ(second.WaitForExit(), 0u);
  chunks.ExpectUnchanged();
  names.ExpectUnchanged();
}

}  // namespace
}  // namespace e2e
