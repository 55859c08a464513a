// File failures end the program with the runtime error report: an "Error"
// box without owner, "Runtime error NNN at XXXXXXXX", and the code as exit
// code. The location names the failing check as an offset into the image.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "tests/shell/e2e_actions.h"
#include "tests/shell/fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using paktest::Bytes;
using paktest::PakBuilder;
using paktest::Pattern;

// The report text for `code`: the code right-aligned to end at column 17.
std::regex ReportPattern(DWORD code) {
  std::string number = std::to_string(code);
  std::string field = std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number;
  return std::regex("Runtime error" + field + " at ([0-9A-F]{8})");
}

struct Scene {
  paktest::TempDir& dir;
  App& app;
  std::string archive;   // where the scenario's archive lives
  HANDLE held = INVALID_HANDLE_VALUE;
};

struct FatalCase {
  const char* name;
  const char* site;  // failing checks in the same place report the same location
  Bytes (*archive)();
  std::function<void(Scene&)> act;
  DWORD code;
  std::function<void(Scene&)> after;  // checks once the program has ended
};

Bytes Chunks() { return ChunkArchive().Build(); }
Bytes FiveBytes() { return {'p', 'a', 'k', ' ', 1}; }
Bytes TruncatedDirectory() {
  Bytes b = PakBuilder().Add("one.ogg", Pattern(10, 51)).EntryCount(3).Build();
  b.resize(32 + 64 + 20);  // entry 1 starts but does not end
  return b;
}
Bytes LastEntryWithoutNextSlot() {
  // StoredSize 0 on the last entry sends the lookup to the slot after the
  // directory, which this file does not reach.
  PakBuilder b;
  b.Add(paktest::EntrySpec{"open.ogg", {}, {}, 0, 40});
  Bytes bytes = b.Build();
  bytes.resize(32 + 64 + 20);
  return bytes;
}

void Hold(Scene& s) {
  s.held = ::CreateFileA(s.archive.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(s.held, INVALID_HANDLE_VALUE);
}

const FatalCase kCases[] = {
    {"archive deleted before selecting", "select-open", Chunks,
     [](Scene& s) {
       OpenArchive(s.app, s.archive);
       ASSERT_TRUE(::DeleteFileA(s.archive.c_str()));
       s.app.ClickRow(1);
     },
     2, nullptr},
    {"archive held without sharing before selecting", "select-open", Chunks,
     [](Scene& s) {
       OpenArchive(s.app, s.archive);
       Hold(s);
       s.app.ClickRow(0);
     },
     32, nullptr},
    {"archive deleted before saving", "save-open", Chunks,
     [](Scene& s) {
       OpenArchive(s.app, s.archive);
       SelectByClick(s.app, 2, SizeText(1025));
       ASSERT_TRUE(::DeleteFileA(s.archive.c_str()));
       HWND dialog = SaveDialog(s.app);
       ASSERT_NE(dialog, nullptr);
       dialogs::Confirm(s.app, dialog, s.dir.File("never.ogg"));
     },
     2,
     [](Scene& s) {
       EXPECT_FALSE(paktest::FileExists(s.dir.File("never.ogg"))) << "output created for a vanished archive";
     }},
    {"archive held without sharing at open", "open-header", Chunks,
     [](Scene& s) {
       Hold(s);
       HWND dialog = OpenDialog(s.app);
       ASSERT_NE(dialog, nullptr);
       dialogs::Confirm(s.app, dialog, s.archive);
     },
     32, nullptr},
    {"file of five bytes", "read-header", FiveBytes,
     [](Scene& s) {
       HWND dialog = OpenDialog(s.app);
       ASSERT_NE(dialog, nullptr);
       dialogs::Confirm(s.app, dialog, s.archive);
     },
     100, nullptr},
    {"directory shorter than the count", "read-entry", TruncatedDirectory,
     [](Scene& s) {
       HWND dialog = OpenDialog(s.app);
       ASSERT_NE(dialog, nullptr);
       dialogs::Confirm(s.app, dialog, s.archive);
       ASSERT_TRUE(s.app.WaitForPopup("Error"));
       // What the listing did before the failing read stays on screen.
       EXPECT_EQ(s.app.FileCountText(), CountText(3));
       EXPECT_EQ(s.app.Rows(), std::vector<std::string>{"one.ogg"});
     },
     100, nullptr},
    {"next slot past the end of the file", "select-next-offset", LastEntryWithoutNextSlot,
     [](Scene& s) {
       OpenArchive(s.app, s.archive);
       s.app.ClickRow(0);
     },
     100, nullptr},
};

TEST(FatalReport, EndsTheProgramWithTheErrorCode) {
  const DWORD imageSize = ImageSizeOf(config().exe);
  ASSERT_GT(imageSize, 0x1000u);
  std::map<std::string, std::string> locationOfSite;
  std::map<std::string, std::string> siteOfLocation;
  for (const FatalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    paktest::TempDir dir;
    App app;
    ASSERT_TRUE(app.started());
    Scene scene{dir, app, dir.File("archive.pak")};
    const Bytes bytes = c.archive();
    paktest::WriteFile(scene.archive, bytes);
    c.act(scene);
    const FatalReport report = DismissFatalReport(app);
    if (scene.held != INVALID_HANDLE_VALUE) ::CloseHandle(scene.held);
    ASSERT_TRUE(report.shown) << "no \"Error\" box; popups: " << app.Popups().size();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report.text, m, ReportPattern(c.code))) << "report \"" << report.text << "\"";
    EXPECT_EQ(report.exitCode, c.code);
    if (c.after) c.after(scene);
    if (paktest::FileExists(scene.archive)) {
      EXPECT_TRUE(paktest::ReadFile(scene.archive) == bytes) << "the archive was changed";
    }

    const std::string location = m[1];
    const unsigned long offset = std::stoul(location, nullptr, 16);
    EXPECT_GE(offset, 0x1000u) << location;
    EXPECT_LT(offset, imageSize) << location << " lies outside the image";
    auto [site, fresh] = locationOfSite.emplace(c.site, location);
    EXPECT_EQ(site->second, location) << "the same check reported two locations";
    auto [other, unused] = siteOfLocation.emplace(location, c.site);
    EXPECT_EQ(other->second, c.site) << "two different checks reported the same location";
  }
}

// While the report is up, the window takes no input: a click on another row
// runs no second lookup, which would stack a second report on the first.
// Every way out of the report ends with the failure's code.
struct ReportExit {
  const char* name;
  void (*leave)(const App& app, HWND box);
};

void EndSession(const App& app, LPARAM why) {
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutA(app.main(), WM_ENDSESSION, TRUE, why, SMTO_NORMAL, 5000, &ignored);
}

const ReportExit kReportExits[] = {
    {"OK", [](const App& app, HWND box) { app.Click(::GetDlgItem(box, IDOK)); }},
    {"log-off", [](const App& app, HWND) { EndSession(app, ENDSESSION_LOGOFF); }},
    {"shut-down", [](const App& app, HWND) { EndSession(app, 0); }},
};

int ErrorBoxes(const App& app) {
  int n = 0;
  for (HWND w : app.Popups()) n += ClassOf(w) == "#32770" && TextOf(w) == "Error";
  return n;
}

TEST(FatalReport, HoldsTheWindowAndEndsWithItsCode) {
  for (const ReportExit& e : kReportExits) {
    SCOPED_TRACE(e.name);
    paktest::TempDir dir;
    const std::string archive = dir.File("archive.pak");
    paktest::WriteFile(archive, Chunks());
    App app;
    ASSERT_TRUE(app.started());
    // Away from the screen's centre, where the report shows.
    ::SetWindowPos(app.main(), nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    OpenArchive(app, archive);
    ASSERT_TRUE(::DeleteFileA(archive.c_str()));
    app.ClickRow(0);
    HWND box = app.WaitForPopup("Error");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(std::regex_match(dialogs::MessageText(box), ReportPattern(2))) << dialogs::MessageText(box);

    app.ClickRow(1);
    // Each round trip lets the program take one more message: the button
    // down and up of the click, and whatever they would start.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(app.Settle()) << "the window stopped answering under the report";
    EXPECT_EQ(ListSelection(app.entryList), 0) << "the click reached the list";
    EXPECT_EQ(ErrorBoxes(app), 1) << "a second handler ran under the report";
    e.leave(app, box);
    EXPECT_EQ(app.WaitForExit(), 2u);
  }
}

}  // namespace
}  // namespace e2e
