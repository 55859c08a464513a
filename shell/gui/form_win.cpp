/*
 * Makes a top-level window and ties the lifetime of its object to it. CreateWindowExA hands the
 * object to WindowProc, which stores it in the window at WM_NCCREATE and sends later messages to
 * HandleMessage; what that leaves unanswered goes on to Window. At the end WM_NCDESTROY detaches
 * the object, and OnDestroyed frees what was registered and then the form. A Form pointer is
 * therefore dead once its window is gone.
 */
#include "shell/gui/form_win.h"

namespace gui {

namespace {

constexpr char kFormClass[] = "GravemireForm";

// The first form registers the class; later calls find it there and leave it with the procedure it
// was given then.
bool RegisterFormClass(WNDPROC proc) {
  WNDCLASSA existing;
  if (GetClassInfoA(Instance(), kFormClass, &existing)) return true;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = proc;
  wc.hInstance = Instance();
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = nullptr;  // the form paints its own background
  wc.lpszClassName = kFormClass;
  return RegisterClassA(&wc) != 0;
}

}  // namespace

Form* Form::Create(const FormArgs& args) {
  if (!RegisterFormClass(&WindowProc)) {
    EndIfOutOfMemory(GetLastError());
    return nullptr;
  }
  auto* form = new Form;
  // WM_NCCREATE attaches the object to the window. A creation that fails
  // after it still destroys the window (WM_NCDESTROY), which must not free
  // the object then: that is left to the failure path here.
  HWND hwnd = CreateWindowExA(0, kFormClass, args.caption.c_str(), args.style & ~WS_VISIBLE, args.x,
                              args.y, args.width, args.height, args.parent, nullptr, Instance(), form);
  if (!hwnd) {
    // Read before the delete, whose clean-up could overwrite the thread's last error.
    const DWORD error = GetLastError();
    delete form;
    EndIfOutOfMemory(error);
    return nullptr;
  }
  form->creating_ = false;
  return form;
}

void Form::RemoveStyle(DWORD bits) {
  SetWindowLongPtrA(hwnd_, GWL_STYLE, GetWindowLongPtrA(hwnd_, GWL_STYLE) & ~static_cast<LONG_PTR>(bits));
  // The frame's buttons are laid out anew only on a frame change.
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void Form::SetIcon(HICON icon) { SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)); }

void Form::SetBackColor(COLORREF color) {
  backColor_ = color;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// A 353 by 279 window on a 1920 by 1080 screen lands at 783, 400: the differences 1567 and 801,
// halved and rounded down.
POINT CentredOrigin(SIZE screen, SIZE window) {
  return {(screen.cx - window.cx) >> 1, (screen.cy - window.cy) >> 1};
}

void Form::CentreOnScreen() {
  RECT r;
  GetWindowRect(hwnd_, &r);
  const POINT at = CentredOrigin({GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)},
                                 {r.right - r.left, r.bottom - r.top});
  SetWindowPos(hwnd_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Takes the outer size as it is now, so any resizing has to come first; WM_GETMINMAXINFO and
// WM_NCHITTEST act on it from then on.
void Form::LockSize() {
  RECT r;
  GetWindowRect(hwnd_, &r);
  lockedSize_ = {r.right - r.left, r.bottom - r.top};
  sizeLocked_ = true;
}

void Form::Show(int command) { ShowWindow(hwnd_, command); }

void Form::Release() {
  if (hwnd_) DestroyWindow(hwnd_);  // WM_NCDESTROY frees this
}

LRESULT CALLBACK Form::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* form = static_cast<Form*>(reinterpret_cast<CREATESTRUCTA*>(lp)->lpCreateParams);
    form->hwnd_ = hwnd;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<Form*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // WM_GETMINMAXINFO comes before WM_NCCREATE.
  if (!form) return DefWindowProcA(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    // Detached first, so a message arriving after this finds no object and gets the default
    // processing.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    LRESULT result = DefWindowProcA(hwnd, msg, wp, lp);
    form->OnDestroyed();
    return result;
  }
  return form->HandleMessage(msg, wp, lp);
}

LRESULT Form::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;  // painted, buffered, in WM_PAINT
    case WM_PAINT:
      Paint([this](HDC dc) { PaintBackground(dc); });
      return 0;
    case WM_PRINTCLIENT:
      // Transparent controls ask for what stands behind them.
      if (lp & (PRF_ERASEBKGND | PRF_CLIENT)) PaintBackground(reinterpret_cast<HDC>(wp));
      return 0;
    case WM_GETMINMAXINFO:
      if (sizeLocked_) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {lockedSize_.cx, lockedSize_.cy};
        info->ptMaxTrackSize = {lockedSize_.cx, lockedSize_.cy};
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      const LRESULT result = DefWindowProcA(hwnd_, msg, wp, lp);
      // HTLEFT to HTBOTTOMRIGHT are consecutive values for the four edges and four corners, so one
      // range test catches them; HTBORDER offers no sizing drag.
      return sizeLocked_ && result >= HTLEFT && result <= HTBOTTOMRIGHT ? HTBORDER : result;
    }
    case WM_CLOSE:
      if (mainWindow_) {
        PostQuitMessage(0);
        return 0;  // the loop's end destroys the window, not this
      }
      break;
    case WM_ENDSESSION:
      // A zero wParam means the session is not ending after all, so the callback is not run.
      if (wp && onSessionEnd) onSessionEnd();
      return 0;
  }
  return Window::HandleMessage(msg, wp, lp);
}

void Form::PaintBackground(HDC dc) {
  RECT client;
  GetClientRect(hwnd_, &client);
  FillRect(dc, &client, SolidBrush(backColor_));
}

// By WM_NCDESTROY the child windows are already destroyed, so the controls freed here have
// outlived their windows.
void Form::OnDestroyed() {
  hwnd_ = nullptr;
  if (creating_) return;
  while (!owned_.empty()) owned_.pop_back();
  // Has to come last: no member may be touched afterwards, and WindowProc returns a result it
  // saved beforehand.
  delete this;
}

}  // namespace gui
