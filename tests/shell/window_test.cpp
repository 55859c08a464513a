// The window as it stands after start-up: caption, place, styles, the ten
// controls, their fonts, the size lock, and what it looks like on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/shell/e2e_actions.h"

namespace e2e {
namespace {

// Common part of the styles below. TenControlsAsBuilt compares whole styles for equality, so an
// extra bit fails just as a missing one does.
constexpr LONG kControlStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr LONG kSingleLine = kControlStyle | SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY;
constexpr LONG kWrapping = kControlStyle | SS_LEFT | SS_NOPREFIX | SS_NOTIFY;
constexpr LONG kCentredWrapping = kControlStyle | SS_CENTER | SS_NOPREFIX | SS_NOTIFY;
constexpr LONG kPushButton = kControlStyle | BS_PUSHBUTTON;
constexpr LONG kGroupBox = kControlStyle | BS_GROUPBOX;
constexpr LONG kListBox = kControlStyle | LBS_NOTIFY | LBS_HASSTRINGS;  // WS_VSCROLL only while rows overflow

// Put in the width, it makes the test compute both sizes; the height in the same row is then not
// read.
constexpr int kFitsText = -1;  // auto-size label: its text's extent plus 1

const char kStandardFace[] = "MS Sans Serif";
const char kHintText[] = "All music in \"\\data\\02\" archive file";

// What one control must look like. Members of App are named by pointer because the handles exist
// only once a test has started the program; they are read as app.*c.control.
struct ControlRow {
  const char* name;
  HWND App::*control;
  const char* className;
  HWND App::*parent;  // null: the main window
  // Relative to the client area of the parent, so the two link labels are placed from the corner
  // of the group box.
  int left, top, width, height;
  const char* text;     // null: any non-empty text
  const char* face;     // null: no font of its own
  // Read only when `face` is set.
  int fontHeight;
  LONG style;
  // Kept apart from `style`, from which the test masks WS_DISABLED.
  bool enabled;
};

// The order of the rows does not matter. Face names are compared exactly, case included, so "Ms
// San Serif" and "MS Sans Serif" count as different fonts.
const ControlRow kControls[] = {
    {"FileSizeLabel", &App::fileSizeLabel, "Static", nullptr, 176, 16, kFitsText, kFitsText,
     "Current file size 0", kStandardFace, 1, kSingleLine, true},
    {"TitleLabel", &App::titleLabel, "Static", nullptr, 180, 206, 163, 31,
     "Gravemire music extractor by Zelvan", "Ms San Serif", 13, kCentredWrapping, true},
    {"HintLabel", &App::hintLabel, "Static", nullptr, 184, 128, 153, 33, kHintText, kStandardFace, 1,
     kWrapping, true},
    {"FileCountLabel", &App::fileCountLabel, "Static", nullptr, 40, 0, kFitsText, kFitsText,
     "0 files in archive", kStandardFace, 1, kSingleLine, true},
    {"OpenArchiveButton", &App::openButton, "Button", nullptr, 176, 72, 161, 22, "Open archive",
     kStandardFace, 1, kPushButton, true},
    {"EntryList", &App::entryList, "ListBox", nullptr, 8, 16, 164, 233, "", nullptr, 0, kListBox, true},
    {"ContactGroupBox", &App::groupBox, "Button", nullptr, 176, 112, 169, 132, "", nullptr, 0, kGroupBox,
     true},
    {"WebLinkLabel", &App::webLinkLabel, "Static", &App::groupBox, 16, 64, 145, 17, nullptr,
     kStandardFace, 1, kSingleLine, true},
    {"MailLinkLabel", &App::mailLinkLabel, "Static", &App::groupBox, 19, 80, 137, 22, nullptr,
     kStandardFace, 1, kSingleLine, true},
    {"SaveFileButton", &App::saveButton, "Button", nullptr, 176, 40, 161, 22, "Save file", kStandardFace,
     1, kPushButton, false},
};

// The label font as the window is meant to create it.
SIZE BoldTextExtent(const std::string& text) {
  LOGFONTA lf{};
  // Height, weight, character set and face must agree with what TenControlsAsBuilt expects of the
  // auto-size labels, or the computed sizes are those of another font.
  lf.lfHeight = 1;
  lf.lfWeight = FW_BOLD;
  lf.lfCharSet = DEFAULT_CHARSET;
  lstrcpyA(lf.lfFaceName, kStandardFace);
  HFONT font = ::CreateFontIndirectA(&lf);
  HDC dc = ::CreateCompatibleDC(nullptr);
  // The old font is kept to be put back, because a font should not be deleted while selected into
  // a DC.
  HGDIOBJ old = ::SelectObject(dc, font);
  SIZE size{};
  ::GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  ::DeleteObject(font);
  return size;
}

// Each test gets its own fixture and so its own fresh copy of the program; the App destructor ends
// it afterwards. If no window appeared, the failed assertion in SetUp keeps the test body from
// running.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.started()) << "no window from " << config().exe; }
  App app;
};

TEST_F(MainWindow, CaptionPlaceSizeAndStyle) {
  EXPECT_EQ(TextOf(app.main()), kCaption);
  RECT r{};
  ::GetWindowRect(app.main(), &r);
  // Centred on the 1024 x 768 screen.
  EXPECT_EQ(r.left, 335);
  // Half pixels are dropped: (768 - 279) / 2 = 244.5 gives 244, and (1024 - 353) / 2 = 335.5 gives
  // the 335 above.
  EXPECT_EQ(r.top, 244);
  EXPECT_EQ(r.right - r.left, 353);
  EXPECT_EQ(r.bottom - r.top, 279);

  const LONG style = ::GetWindowLongA(app.main(), GWL_STYLE);
  // Compared with the bit itself, not with zero, because WS_CAPTION consists of two bits and both
  // must be set.
  for (LONG bit : {WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX, WS_THICKFRAME, WS_CLIPSIBLINGS,
                   WS_CLIPCHILDREN, WS_VISIBLE})
    EXPECT_EQ(style & bit, bit) << std::hex << "style 0x" << style << " lacks 0x" << bit;
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0) << "the window has a maximize box";
  // Neither bit set means an overlapped window.
  EXPECT_EQ(style & (WS_CHILD | WS_POPUP), 0);
  FontProbeResult probe{};
  // The same probe that reports fonts also reports the icon, here asked of the main window.
  ASSERT_TRUE(app.ProbeFont(app.main(), probe)) << "the probe did not run in the program";
  EXPECT_NE(probe.bigIcon, nullptr) << "no large icon";
  EXPECT_EQ(probe.iconWidth, 32);
  EXPECT_EQ(probe.iconHeight, 32);
}

TEST_F(MainWindow, TenControlsAsBuilt) {
  size_t children = 0;
  // Walks siblings only, without descending, so the 8 here and the 2 in the group box add up to
  // the ten controls.
  for (HWND w = ::GetWindow(app.main(), GW_CHILD); w; w = ::GetWindow(w, GW_HWNDNEXT)) ++children;
  EXPECT_EQ(children, 8u) << "direct children of the window";
  size_t inGroup = 0;
  // Without a group box the count stays 0 and the check below fails.
  if (app.groupBox)
    for (HWND w = ::GetWindow(app.groupBox, GW_CHILD); w; w = ::GetWindow(w, GW_HWNDNEXT)) ++inGroup;
  EXPECT_EQ(inGroup, 2u) << "children of the group box";

  for (const ControlRow& c : kControls) {
    SCOPED_TRACE(c.name);
    HWND w = app.*c.control;
    // An assertion, since everything after it needs the window; it ends the whole test, not just
    // this row.
    ASSERT_NE(w, nullptr) << "control not found";
    EXPECT_STRCASEEQ(ClassOf(w).c_str(), c.className);
    // GA_PARENT gives the true parent and never an owner.
    EXPECT_EQ(::GetAncestor(w, GA_PARENT), c.parent ? app.*c.parent : app.main());
    const std::string text = TextOf(w);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_FALSE(text.empty());
    }

    const RECT r = RectInParent(w);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.top, c.top);
    int width = c.width, height = c.height;
    // For a text measuring 100 by 13, the label must be 101 by 14.
    if (width == kFitsText) {
      const SIZE extent = BoldTextExtent(text);
      width = extent.cx + 1;
      height = extent.cy + 1;
    }
    if (w == app.entryList) {
      // Whole rows only: the system takes the part-row off the height.
      const int item = static_cast<int>(::SendMessageA(w, LB_GETITEMHEIGHT, 0, 0));
      // Guards the division below.
      ASSERT_GT(item, 0);
      RECT client{};
      ::GetClientRect(w, &client);
      // Borders above and below together: outer height less client height, as client.top is 0.
      const int edges = (r.bottom - r.top) - client.bottom;
      // With rows of 13 and edges of 4, for example, 233 - 4 = 229 holds 17 rows and 8 spare
      // pixels, so the expected height is 225.
      height = c.height - (c.height - edges) % item;
      EXPECT_EQ(::GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, WS_EX_CLIENTEDGE);
      EXPECT_EQ(::SendMessageA(w, LB_GETCOUNT, 0, 0), 0);
      EXPECT_EQ(ListSelection(w), LB_ERR);
    }
    EXPECT_EQ(r.right - r.left, width);
    EXPECT_EQ(r.bottom - r.top, height);
    // A single-line label cuts its text at its right edge.
    if ((c.style & SS_TYPEMASK) == SS_LEFTNOWORDWRAP && ClassOf(w) == "Static") {
      // Auto-size labels pass by construction, their width being the extent plus 1. The check
      // matters for the link labels, whose widths are fixed at 145 and 137.
      EXPECT_LE(BoldTextExtent(text).cx, width) << "\"" << text << "\" does not fit; it is cut off";
    }

    // The disabled state is checked on its own below, and the list's scroll bar comes and goes
    // with its rows, so neither takes part in the comparison.
    const LONG style = ::GetWindowLongA(w, GWL_STYLE) & ~WS_DISABLED & ~(w == app.entryList ? WS_VSCROLL : 0);
    EXPECT_EQ(style, c.style) << std::hex << "style 0x" << style << ", expected 0x" << c.style;
    EXPECT_EQ(::IsWindowEnabled(w) != 0, c.enabled);
    EXPECT_TRUE(::IsWindowVisible(w));

    FontProbeResult font{};
    ASSERT_TRUE(app.ProbeFont(w, font)) << "the font probe did not run in the program";
    // The list and the group box must report no font at all; the remaining font checks are skipped
    // for them.
    if (!c.face) {
      EXPECT_EQ(font.font, nullptr) << "has a font of its own: " << font.logFont.lfFaceName;
      continue;
    }
    ASSERT_TRUE(font.hasLogFont) << "WM_GETFONT gave no font";
    const LOGFONTA& lf = font.logFont;
    EXPECT_STREQ(lf.lfFaceName, c.face);
    EXPECT_EQ(lf.lfHeight, c.fontHeight);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(lf.lfWidth, 0);
    // The three bytes joined are 0 only if each one is 0.
    EXPECT_EQ(lf.lfItalic | lf.lfUnderline | lf.lfStrikeOut, 0);
  }
}

TEST_F(MainWindow, SizeIsLocked) {
  MINMAXINFO info;
  // A recognisable filling: a field the window leaves untouched holds 0x55555555 and fails, so all
  // four limits must really be written.
  std::memset(&info, 0x55, sizeof info);
  ::SendMessageA(app.main(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  // Equal minimum and maximum tracking sizes, the same as the start-up size, leave nothing to
  // drag.
  EXPECT_EQ(info.ptMinTrackSize.x, 353);
  EXPECT_EQ(info.ptMinTrackSize.y, 279);
  EXPECT_EQ(info.ptMaxTrackSize.x, 353);
  EXPECT_EQ(info.ptMaxTrackSize.y, 279);

  RECT r{};
  ::GetWindowRect(app.main(), &r);
  const int midX = (r.left + r.right) / 2, midY = (r.top + r.bottom) / 2;
  // The right and bottom of a window rectangle lie just outside it: with right at 688 the last
  // column is 687, and right - 2 = 686 is one pixel inside. HTBORDER is the answer for a border
  // that cannot be dragged, where a sizing frame would answer HTLEFT, HTTOP and so on.
  struct Probe { const char* where; POINT at; LRESULT expected; };
  // One pixel inside the outer edge is sizing frame on every side.
  const Probe probes[] = {
      {"left edge", {r.left + 1, midY}, HTBORDER},
      {"right edge", {r.right - 2, midY}, HTBORDER},
      {"top edge", {midX, r.top + 1}, HTBORDER},
      {"bottom edge", {midX, r.bottom - 2}, HTBORDER},
      {"top-left corner", {r.left + 1, r.top + 1}, HTBORDER},
      {"top-right corner", {r.right - 2, r.top + 1}, HTBORDER},
      {"bottom-left corner", {r.left + 1, r.bottom - 2}, HTBORDER},
      {"bottom-right corner", {r.right - 2, r.bottom - 2}, HTBORDER},
      {"caption", {midX, r.top + ::GetSystemMetrics(SM_CYFRAME) + ::GetSystemMetrics(SM_CYCAPTION) / 2}, HTCAPTION},
      {"client area", {r.left + 174 + ::GetSystemMetrics(SM_CXFRAME), midY}, HTCLIENT},
  };
  for (const Probe& p : probes) {
    // The hit test takes screen coordinates, which is why the probes are built from the window
    // rectangle.
    const LRESULT hit = ::SendMessageA(app.main(), WM_NCHITTEST, 0, MAKELPARAM(p.at.x, p.at.y));
    EXPECT_EQ(hit, p.expected) << p.where << " at " << p.at.x << "," << p.at.y;
  }
}

TEST_F(MainWindow, DisabledSaveButtonDoesNothing) {
  // A click on the disabled button, then one on "Open archive": the first
  // dialog to come up is the open dialog.
  app.Click(app.saveButton);
  HWND dialog = OpenDialog(app);
  ASSERT_NE(dialog, nullptr) << "no open dialog; popups: " << app.Popups().size();
  // Exactly one popup: the earlier click on the disabled button has brought up nothing beside it.
  EXPECT_EQ(app.Popups().size(), 1u);
  EXPECT_EQ(dialogs::FileNameBoxText(dialog), "");
  dialogs::Cancel(app, dialog);
  EXPECT_TRUE(app.Popups().empty());
  // Cancelling must leave the start-up state, with no size shown and nothing to save.
  EXPECT_EQ(app.FileSizeText(), "Current file size 0");
  EXPECT_FALSE(::IsWindowEnabled(app.saveButton));
}

RECT ScreenRect(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  return r;
}

// Colours of the pixels of `control` (screen coordinates) that no other of
// `others` covers: the mail label's lower part lies under the title.
std::set<COLORREF> ColoursIn(const ScreenShot& shot, HWND control, const std::vector<HWND>& others = {}) {
  const RECT r = ScreenRect(control);
  std::vector<RECT> covered;
  for (HWND o : others)
    if (o != control) covered.push_back(ScreenRect(o));
  std::set<COLORREF> colours;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      const POINT p{x, y};
      // PtInRect leaves out the right and bottom edges, just as the two loops do.
      if (std::none_of(covered.begin(), covered.end(), [&](const RECT& c) { return ::PtInRect(&c, p); }))
        colours.insert(shot.Pixel(x, y));
    }
  return colours;
}

TEST_F(MainWindow, PaintsLabelsTransparentOverSilver) {
  constexpr COLORREF kSilver = RGB(192, 192, 192);
  const COLORREF windowText = ::GetSysColor(COLOR_WINDOWTEXT);
  ScreenShot shot;
  // The first paint may still be on its way.
  WaitUntil([&] {
    // Every try takes a new picture, and the last one serves all checks below. If the text never
    // shows, the wait just ends and those checks report it.
    shot = ScreenShot();
    return ColoursIn(shot, app.fileSizeLabel).count(windowText) > 0;
  });
  // An empty directory would put the picture in the root of the current drive.
  ASSERT_FALSE(config().outDir.empty());
  EXPECT_TRUE(shot.SaveBmp(config().outDir + "\\window.bmp"));

  POINT client{0, 0};
  ::ClientToScreen(app.main(), &client);
  // Background between the list and the buttons, and left of the list.
  EXPECT_EQ(shot.Pixel(client.x + 174, client.y + 100), kSilver);
  // The list starts at x = 8, so 3 is left of it. It ends at 8 + 164 = 172 and the buttons start
  // at 176, so the 174 above falls in the gap.
  EXPECT_EQ(shot.Pixel(client.x + 3, client.y + 120), kSilver);

  // `onlyTwoColours` is false for the title, whose face and height differ from the other labels.
  struct Look { const char* name; HWND App::*control; COLORREF text; bool onlyTwoColours; };
  const Look looks[] = {
      {"FileSizeLabel", &App::fileSizeLabel, windowText, true},
      {"FileCountLabel", &App::fileCountLabel, windowText, true},
      {"HintLabel", &App::hintLabel, windowText, true},
      {"WebLinkLabel", &App::webLinkLabel, RGB(0, 0, 255), true},
      {"MailLinkLabel", &App::mailLinkLabel, RGB(0, 0, 255), true},
      {"TitleLabel", &App::titleLabel, RGB(255, 0, 0), false},
  };
  const std::vector<HWND> labels = {app.fileSizeLabel, app.fileCountLabel, app.hintLabel,
                                    app.webLinkLabel, app.mailLinkLabel, app.titleLabel};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.name);
    const RECT r = ScreenRect(app.*l.control);
    // The mail label spans 112 + 80 = 192 to 214 in the window and the title starts at 206, so 8
    // rows of the mail label are left out. Without that, red title pixels would count as its
    // colours.
    const std::set<COLORREF> colours = ColoursIn(shot, app.*l.control, labels);
    EXPECT_EQ(colours.count(kSilver), 1u) << "no silver behind the text";
    EXPECT_EQ(colours.count(l.text), 1u) << "no text in colour 0x" << std::hex << l.text;
    // Opposite corners, where no text is expected: another colour there means the label filled its
    // own background.
    EXPECT_EQ(shot.Pixel(r.left, r.top), kSilver) << "background painted over";
    EXPECT_EQ(shot.Pixel(r.right - 1, r.bottom - 1), kSilver) << "background painted over";
    // A bitmap font draws no blended pixels: text colour and silver only.
    if (l.onlyTwoColours) {
      EXPECT_EQ(colours.size(), 2u);
    }
  }
  // Inside the frame of the group box, away from its children: silver.
  const RECT group = ScreenRect(app.groupBox);
  // The hint label starts 8 right of and 16 below the corner of the group box, so a point 12 down
  // is still above it.
  EXPECT_EQ(shot.Pixel(group.left + 8, group.top + 12), kSilver);
}

}  // namespace
}  // namespace e2e
