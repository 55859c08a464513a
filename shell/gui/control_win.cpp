/*
 * Wraps a system control in a C++ object by subclassing its window. The object's address sits in
 * the window's user data, where SubclassProc finds it for each message and passes it to
 * HandleMessage. Messages the control sends to its parent come back through AnswerForParent, which
 * supplies notifications and colours. Transparent controls have the window behind them paint their
 * background.
 */
#include "shell/gui/control_win.h"

namespace gui {

Control* Control::FromWindow(HWND hwnd) {
  if (!hwnd) return nullptr;
  // Only windows we subclassed run SubclassProc; anything else's user data
  // is not ours to interpret.
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_WNDPROC)) != &SubclassProc) {
    return nullptr;
  }
  return reinterpret_cast<Control*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

bool Control::CreateControl(const char* windowClass, DWORD style, DWORD exStyle, const ControlArgs& args) {
  // The null menu argument gives each control the id 0, so a parent can tell controls apart by
  // window handle but not by id.
  hwnd_ = CreateWindowExA(exStyle, windowClass, args.text.c_str(),
                          style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                          args.x, args.y, args.width, args.height, args.parent, nullptr,
                          Instance(), nullptr);
  if (!hwnd_) {
    EndIfOutOfMemory(GetLastError());
    return false;
  }
  // The user data must be in place before the window procedure is swapped: SubclassProc uses the
  // pointer without a null check.
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  baseProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
  if (args.font) SetFont(args.font);
  textColor_ = args.textColor;
  backColor_ = args.backColor;
  cursor_ = args.cursor ? args.cursor : LoadCursorA(nullptr, IDC_ARROW);
  transparent_ = args.transparent;
  return true;
}

void Control::SetFont(HFONT font) { SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE); }

HFONT Control::Font() const { return reinterpret_cast<HFONT>(SendMessageA(hwnd_, WM_GETFONT, 0, 0)); }

void Control::SetEnabled(bool enabled) { EnableWindow(hwnd_, enabled); }

bool Control::IsEnabled() const { return IsWindowEnabled(hwnd_) != 0; }

RECT Control::Bounds() const {
  RECT r;
  GetWindowRect(hwnd_, &r);
  // Converts the two corners from screen to parent client coordinates, the system x and y use at
  // creation. With the parent's client area at (100, 50), a corner at (110, 70) becomes (10, 20).
  MapWindowPoints(HWND_DESKTOP, GetParent(hwnd_), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LRESULT Control::CallBase(UINT msg, WPARAM wp, LPARAM lp) {
  return CallWindowProcA(baseProc_, hwnd_, msg, wp, lp);
}

void Control::PaintBackground(HDC dc) {
  HWND ancestor = GetParent(hwnd());
  // Climbs past transparent controls to the first window that paints something. A window that is
  // no Control, such as a form, gives null and ends the climb.
  for (Control* c = FromWindow(ancestor); c && c->transparent(); c = FromWindow(ancestor)) {
    ancestor = GetParent(ancestor);
  }
  if (!ancestor) return;
  POINT origin = {0, 0};
  MapWindowPoints(hwnd(), ancestor, &origin, 1);
  POINT previous;
  // For a control at (10, 20) in the ancestor the origin moves by (-10, -20), so the ancestor's
  // pixel (10, 20) lands on the control's (0, 0). The old origin is put back below because the
  // caller keeps using this DC.
  OffsetViewportOrgEx(dc, -origin.x, -origin.y, &previous);
  SendMessageA(ancestor, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_ERASEBKGND | PRF_CLIENT);
  SetViewportOrgEx(dc, previous.x, previous.y, nullptr);
}

LRESULT Control::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETCURSOR:
      // Outside the client area, on borders and scroll bars, the default handling picks the
      // cursor.
      if (LOWORD(lp) == HTCLIENT && cursor_) {
        ::SetCursor(cursor_);
        return TRUE;
      }
      break;
    case WM_ERASEBKGND:
      // The system's controls erase nothing here; a transparent one shows
      // what stands behind it.
      if (transparent_) {
        PaintBackground(reinterpret_cast<HDC>(wp));
        return 1;
      }
      break;
  }
  // A control can be a parent too (the group box).
  return Window::HandleMessage(msg, wp, lp);
}

LRESULT CALLBACK Control::SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Control*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // The last message a window gets. The base procedure is called directly because CallBase would
  // use hwnd_, which is null by then.
  if (msg == WM_NCDESTROY) {
    // The object may outlive its window until the form frees it.
    WNDPROC base = self->baseProc_;
    SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base));
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    return CallWindowProcA(base, hwnd, msg, wp, lp);
  }
  return self->HandleMessage(msg, wp, lp);
}

// True means *result is the answer to return to the system; false means no answer was formed here.
bool Control::AnswerForParent(UINT msg, WPARAM wp, LRESULT* result) {
  if (msg == WM_COMMAND) {
    OnNotify(HIWORD(wp));
    *result = 0;
    return true;
  }
  if (msg != WM_CTLCOLORSTATIC && msg != WM_CTLCOLORLISTBOX) return false;
  HDC dc = reinterpret_cast<HDC>(wp);
  ::SetTextColor(dc, ResolveColor(textColor_));
  if (transparent_) {
    // The null brush and transparent text mode keep the background drawn at WM_ERASEBKGND visible.
    SetBkMode(dc, TRANSPARENT);
    *result = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    return true;
  }
  if (backColor_ == kNoColor) return false;  // the system's own colours
  // The background colour fills behind the letters and the brush fills the rest, so both come from
  // backColor_.
  SetBkColor(dc, ResolveColor(backColor_));
  *result = reinterpret_cast<LRESULT>(SolidBrush(backColor_));
  return true;
}

}  // namespace gui
