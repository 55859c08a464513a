/*
 * Carries the text, message routing and painting that forms and controls share. HandleMessage
 * offers a child's notification or colour query to that child's object first and falls back on
 * DefaultProcedure, which the derived class supplies. Paint runs a drawing callback between
 * BeginPaint and EndPaint, through a memory bitmap when it can.
 */
#include "shell/gui/window_win.h"

#include <vector>

#include "shell/gui/control_win.h"

namespace gui {

void Window::SetText(const std::string& text) { SetWindowTextA(hwnd_, text.c_str()); }

std::string Window::Text() const {
  std::vector<char> buffer(GetWindowTextLengthA(hwnd_) + 1);
  int n = GetWindowTextA(hwnd_, buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), n);
}

LRESULT Window::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
      if (Control* child = Control::FromWindow(reinterpret_cast<HWND>(lp))) {
        LRESULT result = 0;
        if (child->AnswerForParent(msg, wp, &result)) return result;
      }
      break;
  }
  return DefaultProcedure(msg, wp, lp);
}

void Window::Paint(const std::function<void(HDC)>& paint) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT client;
  GetClientRect(hwnd_, &client);
  HDC memory = doubleBuffered_ && client.right > 0 && client.bottom > 0 ? CreateCompatibleDC(dc) : nullptr;
  // Made from the window's DC, because a new memory DC holds a monochrome bitmap and would yield
  // another. It spans the whole client area, so the callback uses the same coordinates with or
  // without the buffer.
  HBITMAP bitmap = memory ? CreateCompatibleBitmap(dc, client.right, client.bottom) : nullptr;
  if (bitmap) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    paint(memory);
    const RECT& area = ps.rcPaint;
    BitBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, memory, area.left,
           area.top, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC.
    SelectObject(memory, previous);
    DeleteObject(bitmap);
  } else {
    paint(dc);
  }
  if (memory) DeleteDC(memory);
  EndPaint(hwnd_, &ps);
}

}  // namespace gui
