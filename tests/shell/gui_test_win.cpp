// The control layer and MainForm's window operations, in-process under
// Wine on a display of their own: geometry, auto-size, list rows, events,
// cursors, the size lock, WM_CLOSE, and what transparent labels paint.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/gui/button_win.h"
#include "shell/gui/form_win.h"
#include "shell/gui/label_win.h"
#include "shell/gui/list_box_win.h"
#include "shell/main_form.h"
#include "tests/support/fatal_trap.h"

namespace {

// COLORREF is 0x00BBGGRR; with three equal bytes the order makes no difference here.
constexpr COLORREF kSilver = 0xC0C0C0;

// Measures with the system directly, giving the label tests a size that does not come from the
// label code. The old font is selected back before the screen's device context is released.
SIZE TextExtent(HFONT font, const std::string& text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE s = {};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &s);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return s;
}

// Handles what is queued and returns without waiting for more. A WM_QUIT is dropped, so a test
// that closes a main window cannot leave its quit message to the next one.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Every pixel of `r` (client coordinates of `hwnd`) as seen on the screen.
std::set<COLORREF> PixelsIn(HWND hwnd, RECT r) {
  std::set<COLORREF> seen;
  HDC dc = GetDC(hwnd);
  // Right and bottom are exclusive, as in any RECT. A pixel that is clipped away reads as
  // CLR_INVALID and joins the set, so comparing with an exact set of colours also fails when part
  // of the area is off limits.
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) seen.insert(GetPixel(dc, x, y));
  }
  ReleaseDC(hwnd, dc);
  return seen;
}

// Gives each test a fresh, still hidden form of 353 by 279. Controls are handed to the form
// through Own, and the tests release the form alone.
class FormTest : public testing::Test {
 protected:
  void SetUp() override {
    gui::FormArgs args;
    args.caption = "gui test";
    args.x = 100, args.y = 100, args.width = 353, args.height = 279;
    form = gui::Form::Create(args);
    ASSERT_NE(form, nullptr);
    form->SetDoubleBuffered(true);
    form->SetBackColor(kSilver);
  }
  void TearDown() override {
    // Null when the test itself closed the form and the object went with the window.
    if (form) form->Release();
    // Messages left over from the release are handled here, before the next test makes its form.
    Pump();
  }
  // Paints only what is pending, as the system would: a control that
  // forgets to invalidate after a change keeps showing the old picture.
  void ShowAndPaint() {
    form->Show(SW_SHOW);
    RedrawWindow(form->hwnd(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump();
    // GDI may batch drawing calls; the flush sends them off and the pause gives the display time
    // to show them before pixels are read.
    GdiFlush();
    Sleep(100);
  }
  gui::Label* AddLabel(gui::LabelArgs args) {
    // A test can name another parent, such as a group box, to nest the label.
    if (!args.control.parent) args.control.parent = form->hwnd();
    return form->Own(gui::Label::Create(args));
  }
  gui::Form* form = nullptr;
};

// While alive, the system refuses every window the thread makes, with
// `error` as the last error.
class RefusedWindows {
 public:
  // A hook for the current thread in the same process needs no module handle. `error_` is set
  // after the hook is in place, which is early enough because no window is made in between.
  explicit RefusedWindows(DWORD error) : hook_(SetWindowsHookExA(WH_CBT, Refuse, nullptr, GetCurrentThreadId())) {
    error_ = error;
  }
  ~RefusedWindows() { UnhookWindowsHookEx(hook_); }
  bool active() const { return hook_ != nullptr; }

 private:
  static LRESULT CALLBACK Refuse(int code, WPARAM wp, LPARAM lp) {
    // A nonzero return for HCBT_CREATEWND makes the system give up the window; other hook codes
    // are passed on untouched.
    if (code != HCBT_CREATEWND) return CallNextHookEx(nullptr, code, wp, lp);
    // Set last before returning, so the code that asked for the window finds this value in
    // GetLastError.
    SetLastError(error_);
    return 1;
  }
  // Static because the hook callback gets no object pointer. Two guards alive at once would share
  // one error code.
  static inline DWORD error_ = 0;
  HHOOK hook_;
};

// Runs two kinds of window against three errors. The two memory errors must end in the fatal
// report, while access denied must come back as a null result from Create.
TEST(RefusedWindow, ForWantOfMemoryEndsWith203) {
  struct Maker {
    const char* what;
    bool (*make)(HWND parent);  // true when the window was made
  } makers[] = {
      {"form", [](HWND) {
         gui::Form* f = gui::Form::Create({.caption = "refused"});
         if (f) f->Release();
         return f != nullptr;
       }},
      {"label", [](HWND parent) { return gui::Label::Create({.control = {.parent = parent, .text = "x"}}) != nullptr; }},
  };
  struct Row {
    DWORD error;
    bool ends;
  } rows[] = {{ERROR_NOT_ENOUGH_MEMORY, true}, {ERROR_OUTOFMEMORY, true}, {ERROR_ACCESS_DENIED, false}};
  // Made before a hook is active, or it would be refused as well. The label needs it as its
  // parent.
  gui::Form* parent = gui::Form::Create({.caption = "parent"});
  ASSERT_NE(parent, nullptr);
  for (const Maker& m : makers) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(m.what) + ", error " + std::to_string(r.error));
      paktest::FatalTrap trap;
      // Starts as true, so the check for false passes only if the maker ran and returned.
      bool made = true;
      std::optional<paktest::FatalEnd> end;
      {
        // The inner block takes the hook off again before the results are checked.
        RefusedWindows refused(r.error);
        ASSERT_TRUE(refused.active());
        // The result holds a value when the call ended in a fatal report, and is empty when it
        // returned normally.
        end = trap.Run([&] { made = m.make(parent->hwnd()); });
      }
      if (r.ends) {
        ASSERT_TRUE(end.has_value()) << "no report";
        EXPECT_EQ(end->code, 203);
        EXPECT_EQ(end->caption, "Error");
        EXPECT_EQ(end->text, "Runtime error 203 at 00000000");
      } else {
        EXPECT_FALSE(end.has_value()) << end->text;
        EXPECT_FALSE(made);
      }
    }
  }
  parent->Release();
  Pump();
}

TEST(CentredOrigin, HalvesByArithmeticShift) {
  struct Row {
    SIZE screen, window;
    POINT expected;
  } rows[] = {
      {{1024, 768}, {353, 279}, {335, 244}},
      {{1025, 769}, {353, 279}, {336, 245}},
      {{800, 600}, {353, 279}, {223, 160}},
      {{353, 279}, {353, 279}, {0, 0}},
      // Window larger than the screen: -26.5 and -39.5 go to -27 and -40.
      {{300, 200}, {353, 279}, {-27, -40}},
  };
  // In the first row 1024 - 353 = 671, and half of that goes down to 335. In the last, 300 - 353 =
  // -53: a shift gives -27 where division would give -26, so this row tells the two apart.
  for (const Row& r : rows) {
    const POINT at = gui::CentredOrigin(r.screen, r.window);
    EXPECT_EQ(at.x, r.expected.x) << r.screen.cx << "x" << r.screen.cy;
    EXPECT_EQ(at.y, r.expected.y) << r.screen.cx << "x" << r.screen.cy;
  }
}

TEST_F(FormTest, LockedSizeAnswersMinMaxAndHitTests) {
  form->LockSize();
  // Zeroed first, so the sizes checked below must have been filled in by the form's answer.
  MINMAXINFO mm = {};
  SendMessageA(form->hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  EXPECT_EQ(mm.ptMinTrackSize.x, 353);
  EXPECT_EQ(mm.ptMinTrackSize.y, 279);
  EXPECT_EQ(mm.ptMaxTrackSize.x, 353);
  EXPECT_EQ(mm.ptMaxTrackSize.y, 279);

  form->Show(SW_SHOW);
  RECT w;
  // WM_NCHITTEST takes screen coordinates, which is what GetWindowRect gives. Right and bottom lie
  // one past the window, hence the -1 in the rows.
  GetWindowRect(form->hwnd(), &w);
  const int midX = (w.left + w.right) / 2, midY = (w.top + w.bottom) / 2;
  struct Row {
    const char* where;
    int x, y;
    LRESULT expected;
  } rows[] = {
      {"left edge", w.left, midY, HTBORDER},
      {"right edge", w.right - 1, midY, HTBORDER},
      {"top edge", midX, w.top, HTBORDER},
      {"bottom edge", midX, w.bottom - 1, HTBORDER},
      {"top-left", w.left, w.top, HTBORDER},
      {"top-right", w.right - 1, w.top, HTBORDER},
      {"bottom-left", w.left, w.bottom - 1, HTBORDER},
      {"bottom-right", w.right - 1, w.bottom - 1, HTBORDER},
      {"client", midX, midY, HTCLIENT},
  };
  // An ordinary sizing frame answers with codes such as HTLEFT or HTTOPLEFT, which start a resize.
  // HTBORDER on edges and corners offers no such grip.
  for (const Row& r : rows) {
    EXPECT_EQ(SendMessageA(form->hwnd(), WM_NCHITTEST, 0, MAKELPARAM(r.x, r.y)), r.expected) << r.where;
  }

  // The lock must hold against a resize from code too, not just against dragging.
  SetWindowPos(form->hwnd(), nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(form->hwnd(), &w);
  EXPECT_EQ(w.right - w.left, 353);
  EXPECT_EQ(w.bottom - w.top, 279);
}

TEST_F(FormTest, MainWindowCloseQuitsWithZeroAndKeepsTheWindow) {
  form->SetMainWindow(true);
  SendMessageA(form->hwnd(), WM_CLOSE, 0, 0);
  MSG msg = {};
  // The filter takes WM_QUIT alone from the queue, and its wParam is the exit code. The window
  // outlives the close, so TearDown still releases the form.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(IsWindow(form->hwnd()));
}

TEST_F(FormTest, OtherWindowCloseDestroysIt) {
  // Kept apart because the form object may not be touched after the close.
  HWND hwnd = form->hwnd();
  SendMessageA(hwnd, WM_CLOSE, 0, 0);
  form = nullptr;  // freed with its window
  MSG msg;
  // Closing a window that is not the main one must not end the message loop.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(FormTest, AutoSizeLabelFitsTextAndFontKeepingLeftTop) {
  HFONT bold = gui::BoldFont("MS Sans Serif", 1);
  HFONT big = gui::BoldFont("MS Sans Serif", 24);
  gui::LabelArgs args;
  args.control.x = 40, args.control.y = 7;
  args.control.text = "0 files in archive";
  args.control.font = bold;
  args.autoSize = true;
  gui::Label* label = AddLabel(args);
  ASSERT_NE(label, nullptr);

  struct Row {
    std::string text;
    HFONT font;
  } rows[] = {
      {"0 files in archive", bold},
      {"1234 files in archive", bold},
      {"3 files in archive", bold},
      {"Tom & Jerry", bold},  // no prefix: the ampersand is measured as a character
      {"3 files in archive", big},
      {"-2147483648 files in archive", big},
  };
  // One label goes through all rows, so each starts from the size the row before left: the text
  // grows, shrinks, and then the font grows.
  for (const Row& r : rows) {
    // The font is set before the text, so the final size has to fit both.
    if (r.font != label->Font()) label->SetFont(r.font);
    label->SetText(r.text);
    const SIZE extent = TextExtent(r.font, r.text);
    const RECT b = label->Bounds();
    EXPECT_EQ(b.left, 40) << r.text;
    EXPECT_EQ(b.top, 7) << r.text;
    // The label is one pixel wider and one taller than the measured text: an extent of 90 by 13
    // gives 91 by 14.
    EXPECT_EQ(b.right - b.left, extent.cx + 1) << r.text;
    EXPECT_EQ(b.bottom - b.top, extent.cy + 1) << r.text;
  }
}

TEST_F(FormTest, FixedLabelKeepsItsSize) {
  gui::LabelArgs args;
  args.control.x = 16, args.control.y = 64, args.control.width = 145, args.control.height = 17;
  args.control.text = "short";
  args.control.font = gui::BoldFont("MS Sans Serif", 1);
  gui::Label* label = AddLabel(args);
  ASSERT_NE(label, nullptr);
  // autoSize is left unset, so the new text must not move the edges.
  label->SetText("a much longer text than the label is wide, clipped at its right edge");
  const RECT b = label->Bounds();
  EXPECT_EQ(b.right - b.left, 145);
  EXPECT_EQ(b.bottom - b.top, 17);
}

TEST_F(FormTest, CursorShownIsTheControlsOwn) {
  HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  gui::LabelArgs link;
  link.control.x = 10, link.control.y = 10, link.control.text = "link", link.control.cursor = hand;
  gui::LabelArgs plain;
  // No cursor is given here, and the arrow is expected as the default.
  plain.control.x = 10, plain.control.y = 40, plain.control.text = "plain";
  struct Row {
    gui::Label* label;
    HCURSOR expected;
  } rows[] = {{AddLabel(link), hand}, {AddLabel(plain), arrow}};
  for (const Row& r : rows) {
    ASSERT_NE(r.label, nullptr);
    // Clears the cursor, so a match cannot be left over from the row before.
    SetCursor(nullptr);
    // Sends what the system sends when the mouse moves over the label, so the real pointer can
    // stay where it is.
    SendMessageA(r.label->hwnd(), WM_SETCURSOR, reinterpret_cast<WPARAM>(r.label->hwnd()),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), r.expected) << r.label->Text();
  }
}

TEST_F(FormTest, ButtonClickRunsOnlyWhenEnabled) {
  int clicks = 0;
  gui::ControlArgs args;
  args.parent = form->hwnd();
  // The height is left out on purpose for the test: the 22 checked below is the default.
  args.x = 176, args.y = 40, args.width = 161;
  args.text = "Save file";
  gui::Button* button = form->Own(gui::Button::Create(args));
  ASSERT_NE(button, nullptr);
  // Captures a local by reference, which holds because the clicks are sent while this test is
  // running.
  button->onClick = [&clicks] { ++clicks; };
  EXPECT_EQ(button->Bounds().bottom - button->Bounds().top, 22);  // the default height
  form->Show(SW_SHOW);

  // The same click is sent in both states, so the enabled flag alone decides whether the handler
  // runs.
  button->SetEnabled(false);
  SendMessageA(button->hwnd(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_EQ(clicks, 0);
  button->SetEnabled(true);
  SendMessageA(button->hwnd(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_EQ(clicks, 1);
}

TEST_F(FormTest, ListSelectionEventsComeFromTheUserOnly) {
  std::vector<int> seen;
  gui::ListBoxArgs args;
  args.control.parent = form->hwnd();
  args.control.x = 8, args.control.y = 16, args.control.height = 233;
  gui::ListBox* list = form->Own(gui::ListBox::Create(args));
  ASSERT_NE(list, nullptr);
  // Reads the index inside the handler, which also checks that the list has already moved on when
  // the event arrives.
  list->onSelectionChanged = [&] { seen.push_back(list->CurrentIndex()); };
  EXPECT_EQ(list->Bounds().right - list->Bounds().left, 164);  // the default width
  // An index equal to the row count appends, so counting up from 0 fills the empty list.
  for (int i = 0; i < 5; ++i) list->SetRow(i, "row " + std::to_string(i));
  form->Show(SW_SHOW);
  SetFocus(list->hwnd());

  // A list box sends no selection notice for LB_SETCURSEL. It also puts the selection on row 3, so
  // the click on row 1 is a real change.
  SendMessageA(list->hwnd(), LB_SETCURSEL, 3, 0);  // from code: no event
  EXPECT_TRUE(seen.empty());
  const int rowHeight = static_cast<int>(SendMessageA(list->hwnd(), LB_GETITEMHEIGHT, 0, 0));
  // The middle of the second row: with rows 13 high, y is 13 + 6 = 19, inside 13 to 25.
  const LPARAM row1 = MAKELPARAM(5, rowHeight + rowHeight / 2);
  SendMessageA(list->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, row1);
  SendMessageA(list->hwnd(), WM_LBUTTONUP, 0, row1);
  SendMessageA(list->hwnd(), WM_KEYDOWN, VK_DOWN, 0);
  SendMessageA(list->hwnd(), WM_KEYDOWN, VK_DOWN, 0);
  Pump();
  // The click gives 1 and the two Down keys give 2 and 3; the 3 set from code would have come
  // first.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(FormTest, TrimmedRowsLeaveNothingOnScreen) {
  gui::ListBoxArgs args;
  args.control.parent = form->hwnd();
  args.control.x = 8, args.control.y = 16, args.control.height = 233;
  args.control.backColor = gui::kWindowColor;
  gui::ListBox* list = form->Own(gui::ListBox::Create(args));
  ASSERT_NE(list, nullptr);
  // Far more rows than 233 pixels can show, so the list needs its scroll bar.
  for (int i = 0; i < 3000; ++i) list->SetRow(i, "row " + std::to_string(i));
  // Scrolls close to the end, so that the deletion must also bring the top row back to 0.
  SendMessageA(list->hwnd(), LB_SETTOPINDEX, 2990, 0);
  ShowAndPaint();
  ASSERT_EQ(GetWindowLongA(list->hwnd(), GWL_STYLE) & WS_VSCROLL, WS_VSCROLL);

  list->DeleteRowsFrom(1);
  ShowAndPaint();
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(SendMessageA(list->hwnd(), LB_GETTOPINDEX, 0, 0), 0);
  EXPECT_EQ(GetWindowLongA(list->hwnd(), GWL_STYLE) & WS_VSCROLL, 0) << "the scroll bar stayed";
  RECT client;
  GetClientRect(list->hwnd(), &client);
  const int rowHeight = static_cast<int>(SendMessageA(list->hwnd(), LB_GETITEMHEIGHT, 0, 0));
  // Row 0 remains, so the check begins one row down, where nothing but the window colour may be
  // left.
  EXPECT_EQ(PixelsIn(list->hwnd(), {0, rowHeight, client.right, client.bottom}),
            std::set<COLORREF>{GetSysColor(COLOR_WINDOW)})
      << "rows deleted from the list still show";
  list->DeleteRowsFrom(5);  // past the end: nothing to do
  EXPECT_EQ(list->Count(), 1);
}

TEST_F(FormTest, TransparentLabelsShowTheBackgroundAndOnlyTheirText) {
  // Red is the low byte of a COLORREF and blue the high one.
  const COLORREF kRed = 0x0000FF, kBlue = 0xFF0000;
  // The form is on screen before the controls exist, so they have to get themselves painted onto a
  // finished picture.
  ShowAndPaint();
  gui::ControlArgs boxArgs;
  boxArgs.parent = form->hwnd();
  boxArgs.x = 176, boxArgs.y = 112, boxArgs.width = 169, boxArgs.height = 132;
  boxArgs.transparent = true;
  gui::GroupBox* box = form->Own(gui::GroupBox::Create(boxArgs));
  ASSERT_NE(box, nullptr);

  gui::LabelArgs title;
  title.kind = gui::LabelKind::WrapCentred;
  title.control.x = 10, title.control.y = 10, title.control.width = 163, title.control.height = 31;
  title.control.text = "Gravemire music extractor by Zelvan";
  title.control.font = gui::BoldFont("MS Sans Serif", 1);
  title.control.textColor = kRed;
  title.control.transparent = true;
  gui::Label* onForm = AddLabel(title);
  // Starts as a copy and so keeps the bold font and the transparency; what differs is set below.
  gui::LabelArgs link = title;
  link.kind = gui::LabelKind::SingleLine;
  // Sits inside a box that is transparent itself, so the silver has to come through two levels.
  link.control.parent = box->hwnd();
  link.control.x = 16, link.control.y = 64, link.control.width = 145, link.control.height = 17;
  link.control.text = "www.gme.example";
  link.control.textColor = kBlue;
  gui::Label* inBox = AddLabel(link);
  ASSERT_NE(onForm, nullptr);
  ASSERT_NE(inBox, nullptr);
  ShowAndPaint();

  struct Row {
    gui::Label* label;
    COLORREF text;
  } rows[] = {{onForm, kRed}, {inBox, kBlue}};
  for (const Row& r : rows) {
    RECT client;
    GetClientRect(r.label->hwnd(), &client);
    // The set must match exactly: a third colour means a wrong backdrop or smoothed text, and a
    // missing one means no text or no background.
    EXPECT_EQ(PixelsIn(r.label->hwnd(), client), (std::set<COLORREF>{kSilver, r.text})) << r.label->Text();
  }
  // Inside the frame, away from its lines and the label: the form's silver.
  EXPECT_EQ(PixelsIn(box->hwnd(), {20, 30, 150, 60}), std::set<COLORREF>{kSilver});

  // A shorter text leaves nothing of the longer one behind.
  RECT before;
  GetClientRect(onForm->hwnd(), &before);
  onForm->SetText("Gravemire");
  ShowAndPaint();
  // Looks from y 16 down, below the single line the short text needs, where the wrapped longer
  // text had been drawn.
  EXPECT_EQ(PixelsIn(onForm->hwnd(), {0, 16, before.right, before.bottom}), std::set<COLORREF>{kSilver});
}

TEST_F(FormTest, ShrinkingAutoSizeLabelRepaintsWhatItUncovers) {
  gui::LabelArgs args;
  args.control.x = 40, args.control.y = 0;
  args.control.text = "1234567890 files in archive";
  args.control.font = gui::BoldFont("MS Sans Serif", 1);
  args.control.transparent = true;
  args.autoSize = true;
  gui::Label* label = AddLabel(args);
  ASSERT_NE(label, nullptr);
  ShowAndPaint();
  const RECT wide = label->Bounds();
  label->SetText("3 files in archive");
  ShowAndPaint();
  const RECT narrow = label->Bounds();
  // Makes sure there is an uncovered strip to look at.
  ASSERT_LT(narrow.right, wide.right);
  // Bounds are relative to the parent, so they serve directly as client coordinates of the form.
  // The strip runs from the new right edge to the old one.
  EXPECT_EQ(PixelsIn(form->hwnd(), {narrow.right, wide.top, wide.right, wide.bottom}),
            std::set<COLORREF>{kSilver});
}

// MainForm's window operations over its real controls.
class MainFormTest : public testing::Test {
 protected:
  void SetUp() override {
    main = MainForm::Create(nullptr);
    ASSERT_NE(main, nullptr);
  }
  void TearDown() override {
    // The test releases the window and does not delete the MainForm itself.
    if (main) main->Window->Release();
    Pump();
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (int i = 0; i < main->EntryList->Count(); ++i) {
      // LB_GETTEXT is told no buffer size, so rows in these tests must stay below 256 characters.
      // The text is read from the control, not from what the form remembers.
      char text[256] = {};
      SendMessageA(main->EntryList->hwnd(), LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
      rows.push_back(text);
    }
    return rows;
  }
  MainForm* main = nullptr;
};

TEST_F(MainFormTest, SetEntryRowReplacesOrAppends) {
  using Rows_ = std::vector<std::string>;
  struct Row {
    Rows_ start;
    int index;
    Rows_ expected;
  } rows[] = {
      {{}, 0, {"new"}},
      {{"a", "b"}, 2, {"a", "b", "new"}},
      {{"a", "b", "c"}, 1, {"a", "new", "c"}},
      {{"a", "b", "c"}, 0, {"new", "b", "c"}},
      {{"a", "b", "c"}, 2, {"a", "b", "new"}},
  };
  for (const Row& r : rows) {
    // One form serves all rows of the table, so the list is emptied before each.
    main->DeleteEntryRowsFrom(0);
    for (std::size_t i = 0; i < r.start.size(); ++i) main->SetEntryRow(static_cast<int>(i), r.start[i]);
    // With two rows, index 2 equals the count and appends; with three rows it replaces the last
    // one.
    main->SetEntryRow(r.index, "new");
    EXPECT_EQ(Rows(), r.expected) << "index " << r.index;
  }
}

TEST_F(MainFormTest, DeleteEntryRowsFromKeepsTheRowsBefore) {
  struct Row {
    int first;
    std::vector<std::string> expected;
  } rows[] = {
      {0, {}}, {2, {"a", "b"}}, {4, {"a", "b", "c", "d"}}, {5, {"a", "b", "c", "d"}}, {9, {"a", "b", "c", "d"}},
  };
  for (const Row& r : rows) {
    main->DeleteEntryRowsFrom(0);
    for (int i = 0; i < 4; ++i) main->SetEntryRow(i, std::string(1, static_cast<char>('a' + i)));
    // Four rows are present: from 2 on leaves "a" and "b", while 4, 5 and 9 lie at or past the end
    // and delete nothing.
    main->DeleteEntryRowsFrom(r.first);
    EXPECT_EQ(Rows(), r.expected) << "first " << r.first;
  }
}

// Checks the form before a handler has run: nothing selected or listed, no file names, saving
// disabled and the window still hidden. Both dialogs must already have the main window as owner.
TEST_F(MainFormTest, StartsAsTheHandlersExpect) {
  EXPECT_EQ(main->CurrentEntryIndex(), -1);
  EXPECT_EQ(main->EntryList->Count(), 0);
  EXPECT_FALSE(main->SaveFileButton->IsEnabled());
  EXPECT_EQ(main->OpenArchiveFileName(), "");
  EXPECT_EQ(main->SaveEntryFileName(), "");
  EXPECT_EQ(main->OpenArchiveDialog->filterIndex(), 0u);
  EXPECT_EQ(main->SaveEntryDialog->filterIndex(), 0u);
  EXPECT_FALSE(IsWindowVisible(main->Window->hwnd()));
  EXPECT_EQ(main->OpenArchiveDialog->owner(), main->Window->hwnd());
  EXPECT_EQ(main->SaveEntryDialog->owner(), main->Window->hwnd());
  main->EnableSaveButton();
  EXPECT_TRUE(main->SaveFileButton->IsEnabled());
}

TEST_F(MainFormTest, CountLabelWidensToItsTextFromLeft40) {
  main->SetFileCountText("1234 files in archive");
  const RECT b = main->FileCountLabel->Bounds();
  const SIZE extent = TextExtent(main->FileCountLabel->Font(), "1234 files in archive");
  EXPECT_EQ(b.left, 40);
  EXPECT_EQ(b.top, 0);
  // The same one-pixel margin as for a plain auto-size label, here reached through the form's own
  // setter. The left edge stays at 40 while the right one moves.
  EXPECT_EQ(b.right - b.left, extent.cx + 1);
  EXPECT_EQ(main->FileCountLabel->Text(), "1234 files in archive");
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the tests because they create windows; a null name gives the handle of this
  // executable.
  gui::Initialize(GetModuleHandleA(nullptr));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
