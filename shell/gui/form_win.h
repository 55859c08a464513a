// A top-level window holding controls: caption, bounds, style, icon,
// background colour, centring, a locked size, the main-window role and a
// background painted through an off-screen buffer. It owns the objects
// registered with it and frees them, and itself, when its window goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gui/window_win.h"

namespace gui {

struct FormArgs {
  HWND parent = nullptr;
  std::string caption;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  int width = CW_USEDEFAULT;  // outer size, frame and caption included
  int height = CW_USEDEFAULT;
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;  // hidden
};

// Top-left corner that centres a window of outer size `window` on a screen
// of size `screen`; each half by an arithmetic shift, so towards minus
// infinity when the window is the larger.
POINT CentredOrigin(SIZE screen, SIZE window);

class Form : public Window {
 public:
  // Nullptr when the system refuses the class or the window.
  static Form* Create(const FormArgs& args);

  // Frees `object` together with the window, newest first.
  template <class T>
  T* Own(std::unique_ptr<T> object) {
    T* raw = object.get();
    if (raw) owned_.push_back(std::move(object));
    return raw;
  }

  void RemoveStyle(DWORD bits);
  void SetIcon(HICON icon);  // the large icon
  void SetBackColor(COLORREF color);
  // The main window answers WM_CLOSE by posting the quit message with 0.
  void SetMainWindow(bool on) { mainWindow_ = on; }
  // Centres the outer rectangle on the primary screen, taskbar included.
  void CentreOnScreen();
  // The current outer size becomes the minimum and maximum tracking size,
  // and the sizing edges answer hit tests as plain border.
  void LockSize();
  void Show(int command);
  // Destroys the window, its controls, everything registered, and this.
  void Release();

  // WM_ENDSESSION with a non-zero wParam: the session really ends.
  std::function<void()> onSessionEnd;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;
  LRESULT DefaultProcedure(UINT msg, WPARAM wp, LPARAM lp) override { return DefWindowProcA(hwnd_, msg, wp, lp); }
  void PaintBackground(HDC dc);
  void OnDestroyed();

  COLORREF backColor_ = kButtonFaceColor;
  bool creating_ = true;  // until CreateWindowEx returns: it frees us on failure
  bool mainWindow_ = false;
  bool sizeLocked_ = false;
  SIZE lockedSize_ = {0, 0};
  std::vector<std::unique_ptr<Object>> owned_;
};

}  // namespace gui
