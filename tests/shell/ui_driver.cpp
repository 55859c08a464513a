/*
 * Starts the window program as a separate process and drives it with window messages and real
 * mouse input, then reads back its texts, list rows, fonts and pixels. An App owns the process,
 * finds its main window and controls while the start-up texts still stand, and ends the process
 * when destroyed. Later steps go through the control handles stored then, and the dialog helpers
 * act on windows found by WaitForPopup. Waiting goes through WaitUntil or PumpingWait where the
 * driver's own windows must keep answering; most sends to the program carry a timeout. ScreenShot
 * stands apart and copies the whole screen once, when constructed.
 */
#include "tests/shell/ui_driver.h"

#include <algorithm>
#include <cstring>

namespace e2e {

// One object shared by the whole process, returned by reference, so a value set through it is seen
// by every later caller.
Config& config() {
  static Config c;
  return c;
}

std::string WindowsPath(const std::string& path) {
  // The empty test must come first, since path[0] is meaningful only for a path with a character
  // in it. A relative path is returned unchanged too.
  if (path.empty() || path[0] != '/') return path;
  std::string w = "Z:" + path;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

namespace {

// Waits up to `ms` while answering what is sent to the driver's own
// windows: the dialogs broadcast on closing and wait for every window's answer.
DWORD PumpingWait(HANDLE handle, DWORD ms) {
  // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
  // 0x20, that is 32 ms.
  const DWORD start = ::GetTickCount();
  for (;;) {
    const DWORD spent = ::GetTickCount() - start;
    // Recomputed on each turn, so a stream of messages cannot stretch the wait. Clamped because
    // the values are unsigned: 25 ms spent of 20 would otherwise wrap to a huge wait.
    const DWORD left = spent >= ms ? 0 : ms - spent;
    const DWORD r = ::MsgWaitForMultipleObjects(handle ? 1 : 0, &handle, FALSE, left, QS_ALLINPUT);
    // Arrived messages are reported one past the last handle: WAIT_OBJECT_0 + 1 with a handle,
    // WAIT_OBJECT_0 without. Any other result, such as a signalled handle, a timeout or a failure,
    // goes to the caller.
    if (r != WAIT_OBJECT_0 + (handle ? 1 : 0)) return r;
    // The queue is emptied completely, because the wait above wakes only for input that has
    // arrived since the queue was last looked at.
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&msg);
  }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    // Tested before the clock, so `done` runs at least once even with a timeout of 0. The time
    // `done` itself takes is not cut short.
    if (done()) return true;
    if (::GetTickCount() - start > timeoutMs) return false;
    PumpingWait(nullptr, 20);
  }
}

std::string ClassOf(HWND window) {
  // Starts empty, so a window that no longer exists gives "". Names longer than 63 characters are
  // cut.
  char name[64] = "";
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

namespace {

std::string Narrow(const wchar_t* text, int length) {
  // List and combo messages answer -1 on an error, and that ends here as an empty string. Passed
  // on, -1 would mean "up to the terminator" to the conversion.
  if (length <= 0) return {};
  // The first call only measures, since one UTF-16 unit may need more than one byte in the ANSI
  // code page.
  int bytes = ::WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string s(bytes, '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text, length, s.data(), bytes, nullptr, nullptr);
  return s;
}

// Shared callback for the window enumerations. `p` points to the caller's vector, which outlives
// the call because enumeration is synchronous; returning TRUE keeps it going.
BOOL CALLBACK Collect(HWND w, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
  return TRUE;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> all;
  ::EnumWindows(Collect, reinterpret_cast<LPARAM>(&all));
  return all;
}

}  // namespace

std::string TextOf(HWND window) {
  wchar_t text[1024];
  DWORD_PTR length = 0;
  // WM_GETTEXT is sent directly because GetWindowText does not fetch the text of a control in
  // another process. The time limit turns a hung program into a visible wrong text instead of a
  // hung test. At most 1023 characters come back.
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text),
                             SMTO_NORMAL, 10000, &length))
    return "<no answer>";
  return Narrow(text, static_cast<int>(length));
}

RECT RectInParent(HWND window) {
  // The two corners are mapped as two points from screen coordinates (null) to the parent's client
  // area. Without a parent they stay screen coordinates.
  RECT r{};
  ::GetWindowRect(window, &r);
  ::MapWindowPoints(nullptr, ::GetParent(window), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::vector<std::string> ListRows(HWND list) {
  std::vector<std::string> rows;
  // LB_ERR is -1, so a failed count gives no rows.
  const int count = static_cast<int>(::SendMessageW(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    // Across processes the row text comes back as UTF-16 under Wine.
    wchar_t text[256] = L"";
    const int length = static_cast<int>(::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text)));
    rows.push_back(Narrow(text, length));
  }
  return rows;
}

// LB_ERR (-1) when no row is selected.
int ListSelection(HWND list) { return static_cast<int>(::SendMessageW(list, LB_GETCURSEL, 0, 0)); }

// ---------------------------------------------------------------- App

App::App(const std::string& arguments) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // The quotes keep a path with spaces together as the first argument. `arguments` is appended as
  // it is, so a caller quotes its own parts.
  std::string commandLine = "\"" + config().exe + "\"";
  if (!arguments.empty()) commandLine += " " + arguments;
  if (!::CreateProcessA(config().exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi_)) {
    // Null handles tell Running and the destructor that there is no process.
    pi_ = {};
    return;
  }
  ::WaitForInputIdle(pi_.hProcess, 10000);
  WaitUntil([&] {
    for (HWND w : TopLevelWindows()) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      // The text is compared last because it needs an answer from the window; the cheaper tests
      // first rule out other processes, hidden windows and owned ones. If nothing matches in time,
      // main_ stays null and started() is false.
      if (pid == pi_.dwProcessId && ::IsWindowVisible(w) && !::GetWindow(w, GW_OWNER) &&
          TextOf(w) == kCaption) {
        main_ = w;
        return true;
      }
    }
    return false;
  });
  if (main_) {
    // The program must be back in its message loop before its controls are read.
    Settle();
    FindControls();
  }
}

App::~App() {
  // The hook and the mapping belong to the driver and are released even when the program never
  // started or has already ended.
  if (hook_) ::UnhookWindowsHookEx(hook_);
  if (probeMapping_) ::CloseHandle(probeMapping_);
  if (!pi_.hProcess) return;
  if (Running()) {
    ::PostMessageA(main_, WM_CLOSE, 0, 0);
    // A program that does not close within 5 seconds is ended by force, so it cannot stay on
    // screen into the next test.
    if (::WaitForSingleObject(pi_.hProcess, 5000) != WAIT_OBJECT_0) ::TerminateProcess(pi_.hProcess, 1);
  }
  ::CloseHandle(pi_.hThread);
  ::CloseHandle(pi_.hProcess);
}

void App::FindControls() {
  std::vector<HWND> children;
  ::EnumChildWindows(main_, Collect, reinterpret_cast<LPARAM>(&children));
  // Collects static labels that match no known text. The enumeration above also descends into the
  // group box, so labels inside it are reached.
  std::vector<HWND> links;
  for (HWND w : children) {
    const std::string cls = ClassOf(w);
    const std::string text = TextOf(w);
    const LONG style = ::GetWindowLongA(w, GWL_STYLE);
    // The class comparison is case-sensitive, hence both spellings. The other branches rely on
    // start-up texts, so this must run before an archive changes them.
    if (cls == "ListBox" || cls == "LISTBOX") entryList = w;
    else if ((cls == "Button" || cls == "BUTTON") && (style & 0xF) == BS_GROUPBOX) groupBox = w;
    else if (text == "Open archive") openButton = w;
    else if (text == "Save file") saveButton = w;
    else if (text == "Current file size 0") fileSizeLabel = w;
    else if (text == "0 files in archive") fileCountLabel = w;
    else if (text == "Gravemire music extractor by Zelvan") titleLabel = w;
    else if (text.rfind("All music in", 0) == 0) hintLabel = w;
    else if (cls == "Static" || cls == "STATIC") links.push_back(w);
  }
  // The two link labels: the web address above the e-mail address.
  std::sort(links.begin(), links.end(), [](HWND a, HWND b) {
    return RectInParent(a).top < RectInParent(b).top;
  });
  // With any other number of leftovers the two cannot be told apart, and both handles stay null.
  if (links.size() == 2) {
    webLinkLabel = links[0];
    mailLinkLabel = links[1];
  }
}

bool App::Running() const {
  DWORD code = 0;
  return pi_.hProcess && ::GetExitCodeProcess(pi_.hProcess, &code) && code == STILL_ACTIVE;
}

DWORD App::WaitForExit(DWORD timeoutMs) {
  // A timeout and a failed wait are both reported as STILL_ACTIVE.
  if (PumpingWait(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(pi_.hProcess, &code);
  return code;
}

bool App::Settle() const {
  DWORD_PTR result = 0;
  // WM_NULL does nothing, but it is answered only once the thread takes messages again. False
  // means no answer within 15 seconds, or no such window.
  return ::SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_NORMAL, 15000, &result) != 0;
}

std::vector<HWND> App::Popups() const {
  std::vector<HWND> all, popups;
  ::EnumThreadWindows(pi_.dwThreadId, Collect, reinterpret_cast<LPARAM>(&all));
  for (HWND w : all)
    if (w != main_ && ::IsWindowVisible(w)) popups.push_back(w);
  return popups;
}

HWND App::WaitForPopup(const std::string& caption, DWORD timeoutMs) const {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        for (HWND w : Popups()) {
          // The caption is read only when one was asked for.
          if (ClassOf(w) == "#32770" && (caption.empty() || TextOf(w) == caption)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

void App::ClickAt(HWND control, POINT point) const {
  ::ClientToScreen(control, &point);
  const int cx = ::GetSystemMetrics(SM_CXSCREEN), cy = ::GetSystemMetrics(SM_CYSCREEN);
  // A late pointer event from the X server can move the cursor back to
  // where an earlier click was; so the pointer is moved there first, and
  // each button event carries the position itself.
  ::SetCursorPos(point.x, point.y);
  // The outcome is not checked, since the button events below carry their own position.
  WaitUntil([&] {
    POINT at{};
    return ::GetCursorPos(&at) && at.x == point.x && at.y == point.y;
  }, 2000);
  INPUT input[2]{};
  for (INPUT& i : input) {
    i.type = INPUT_MOUSE;
    // Absolute input spans 0 to 65535 across the screen, and adding half the screen size rounds to
    // nearest. At a height of 768, y = 200 gives (13107200 + 384) / 768 = 17067, where plain
    // division gives 17066.
    i.mi.dx = (point.x * 65536 + cx / 2) / cx;
    i.mi.dy = (point.y * 65536 + cy / 2) / cy;
  }
  input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTUP;
  ::SendInput(2, input, sizeof(INPUT));
}

void App::Click(HWND control) const {
  RECT r{};
  ::GetClientRect(control, &r);
  ClickAt(control, POINT{(r.right - r.left) / 2, (r.bottom - r.top) / 2});
}

void App::ClickRow(int row) const {
  // The row rectangle is in client coordinates, as ClickAt expects. The list is not scrolled, so
  // the row must be in view.
  RECT r{};
  ::SendMessageA(entryList, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
  ClickAt(entryList, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

bool App::ProbeFont(HWND control, FontProbeResult& result) const {
  // Mapping and hook are made on the first call and kept for the life of the App; the const_cast
  // lets this const method store them.
  if (!probeMapping_) {
    auto* self = const_cast<App*>(this);
    self->probeMapping_ = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                               sizeof(FontProbeResult), kFontProbeMapping);
    HMODULE dll = ::LoadLibraryA(config().probeDll.c_str());
    // A 32-bit stdcall export carries its argument size, three times 4 bytes, in its name; the
    // undecorated name is tried next.
    FARPROC exported = dll ? ::GetProcAddress(dll, "FontProbeHook@12") : nullptr;
    if (dll && !exported) exported = ::GetProcAddress(dll, "FontProbeHook");
    auto hookProc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(exported));
    // This kind of hook runs in the program's thread for sent messages, so the request below has
    // to be sent, not posted.
    if (hookProc) self->hook_ = ::SetWindowsHookExA(WH_CALLWNDPROC, hookProc, dll, pi_.dwThreadId);
  }
  if (!probeMapping_ || !hook_) return false;
  // The result is cleared before each request, so an earlier answer cannot pass for this one.
  auto* shared = static_cast<FontProbeResult*>(
      ::MapViewOfFile(probeMapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(FontProbeResult)));
  if (!shared) return false;
  *shared = FontProbeResult{};
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutA(control, ::RegisterWindowMessageA(kFontProbeMessage), 0, 0, SMTO_NORMAL,
                        10000, &ignored);
  result = *shared;
  ::UnmapViewOfFile(shared);
  // The flag and handle decide, not the result of the send: an unanswered request or an answer for
  // another control is a failure.
  return result.answered && result.control == control;
}

// ---------------------------------------------------------------- dialogs

namespace dialogs {

std::string FileNameBoxText(HWND dialog) { return TextOf(::GetDlgItem(dialog, kFileNameBox)); }

int TypeListSelection(HWND dialog) {
  return static_cast<int>(::SendMessageW(::GetDlgItem(dialog, kTypeList), CB_GETCURSEL, 0, 0));
}

std::string TypeListText(HWND dialog, int index) {
  wchar_t text[256] = L"";
  const int length = static_cast<int>(::SendMessageW(::GetDlgItem(dialog, kTypeList), CB_GETLBTEXT,
                                                     index, reinterpret_cast<LPARAM>(text)));
  return Narrow(text, length);
}

void ChooseType(HWND dialog, int index) {
  // CB_SETCURSEL does not notify the parent, so the notification is sent by hand afterwards.
  HWND types = ::GetDlgItem(dialog, kTypeList);
  ::SendMessageW(types, CB_SETCURSEL, index, 0);
  // The dialog takes the new type on the notification a user's choice sends.
  ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kTypeList, CBN_SELENDOK), reinterpret_cast<LPARAM>(types));
}

HWND Confirm(const App& app, HWND dialog, const std::string& path) {
  ::SendMessageW(::GetDlgItem(dialog, kFileNameBox), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(std::wstring(path.begin(), path.end()).c_str()));
  // Posted: pressing OK may bring up a question, which would block a send.
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
  // Stays null when the dialog closes and also when the wait times out; IsWindow on the dialog
  // tells the two apart.
  HWND question = nullptr;
  WaitUntil([&] {
    if (!::IsWindow(dialog)) return true;
    for (HWND w : app.Popups()) {
      // Ownership separates a question raised by this dialog from other popups of the thread.
      if (w != dialog && ::GetWindow(w, GW_OWNER) == dialog) {
        question = w;
        return true;
      }
    }
    return false;
  });
  return question;
}

void Cancel(const App& app, HWND dialog) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDCANCEL)));
  WaitUntil([&] { return !::IsWindow(dialog); });
  // The dialog window goes before the program has finished handling its result; this waits until
  // it takes messages again.
  app.Settle();
}

std::string MessageText(HWND box) { return TextOf(::GetDlgItem(box, kMessageText)); }

// Returns before the box has acted, so a caller that needs the effect waits for it.
void PressButton(HWND box, int id) {
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, id)));
}

}  // namespace dialogs

// ---------------------------------------------------------------- ScreenShot

ScreenShot::ScreenShot() {
  width_ = ::GetSystemMetrics(SM_CXSCREEN);
  height_ = ::GetSystemMetrics(SM_CYSCREEN);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width_;
  // A negative height stores the top row first, so row y of the bitmap is row y of the screen.
  bi.bmiHeader.biHeight = -height_;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width_, height_, screen, 0, 0, SRCCOPY);
  ::GdiFlush();
  // Bitmap rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes but a stride of 16.
  // bgr_ drops the padding, and the copy is made before DeleteObject frees `bits`.
  const int stride = (width_ * 3 + 3) & ~3;
  bgr_.resize(static_cast<size_t>(width_) * 3 * height_);
  for (int y = 0; y < height_; ++y)
    std::memcpy(&bgr_[static_cast<size_t>(y) * width_ * 3], static_cast<unsigned char*>(bits) + y * stride, width_ * 3);
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
}

COLORREF ScreenShot::Pixel(int x, int y) const {
  // CLR_INVALID equals no real colour, so a point off the screen fails a colour comparison.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return CLR_INVALID;
  // Blue comes first in memory, so red is p[2].
  const unsigned char* p = &bgr_[(static_cast<size_t>(y) * width_ + x) * 3];
  return RGB(p[2], p[1], p[0]);
}

bool ScreenShot::SaveBmp(const std::string& path) const {
  const int stride = (width_ * 3 + 3) & ~3;
  BITMAPFILEHEADER fh{};
  BITMAPINFOHEADER ih{};
  ih.biSize = sizeof ih;
  ih.biWidth = width_;
  ih.biHeight = -height_;
  ih.biPlanes = 1;
  ih.biBitCount = 24;
  ih.biSizeImage = stride * height_;
  fh.bfType = 0x4D42;
  // The pixels follow the two headers directly, at 14 + 40 = 54 bytes.
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + ih.biSizeImage;
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(f, &fh, sizeof fh, &written, nullptr) && ::WriteFile(f, &ih, sizeof ih, &written, nullptr);
  // The file needs the padding that bgr_ lacks; it stays zero because only the pixel bytes are
  // overwritten.
  std::vector<unsigned char> row(stride, 0);
  // Stops at the first failed write. The file is still closed, and what was written so far
  // remains.
  for (int y = 0; ok && y < height_; ++y) {
    std::memcpy(row.data(), &bgr_[static_cast<size_t>(y) * width_ * 3], width_ * 3);
    ok = ::WriteFile(f, row.data(), stride, &written, nullptr) != 0;
  }
  ::CloseHandle(f);
  return ok;
}

}  // namespace e2e
