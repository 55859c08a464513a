// The part every child control shares: a standard Windows control whose
// window procedure we subclass, with this object attached to the window in
// GWLP_USERDATA. The window belongs to its parent (destroyed with it); the
// object belongs to the form that registered it (freed with the form).
#pragma once

#include <string>

#include "shell/gui/gui_win.h"

namespace gui {

// What every kind of control is created from.
struct ControlArgs {
  HWND parent = nullptr;
  int x = 0;
  int y = 0;
  int width = 0;  // 0: the kind's default
  int height = 0;
  std::string text;
  HFONT font = nullptr;  // none: the system's font for controls
  HCURSOR cursor = nullptr;  // none: the arrow
  COLORREF textColor = kWindowTextColor;
  COLORREF backColor = kNoColor;  // none: the system's own painting
  bool transparent = false;
};

class Control : public Object {
 public:
  static Control* FromWindow(HWND hwnd);

  HWND hwnd() const { return hwnd_; }
  bool transparent() const { return transparent_; }

  void SetText(const std::string& text);
  std::string Text() const;
  void SetFont(HFONT font);
  HFONT Font() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void SetCursor(HCURSOR cursor) { cursor_ = cursor; }
  void SetTextColor(COLORREF color);
  void SetTransparent(bool transparent);
  // Position and size in the parent's client coordinates.
  RECT Bounds() const;

  // A WM_COMMAND notification the parent received from this control.
  virtual void OnNotify(WORD /*code*/) {}

 protected:
  // Creates the window (class, styles) with `args`' position and size,
  // then applies font, colours, cursor and transparency in that order.
  bool CreateControl(const char* windowClass, DWORD style, DWORD exStyle, const ControlArgs& args);

  // Subclass hook: the control's messages before the system's procedure.
  virtual LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT CallBase(UINT msg, WPARAM wp, LPARAM lp);
  // Fills `dc` with whatever stands behind this control: the background of
  // the first ancestor that is not transparent.
  void PaintBackground(HDC dc);

 private:
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  HWND hwnd_ = nullptr;  // not owned: the parent destroys it
  WNDPROC baseProc_ = nullptr;
  HCURSOR cursor_ = nullptr;
  COLORREF textColor_ = kWindowTextColor;
  COLORREF backColor_ = kNoColor;
  bool transparent_ = false;

  friend bool HandleChildMessage(UINT, WPARAM, LPARAM, LRESULT*);
};

// Messages a parent receives on behalf of one of our controls: WM_COMMAND
// notifications and the WM_CTLCOLOR* colour queries. True when handled;
// `result` is then the window procedure's answer.
bool HandleChildMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);

// The message a transparent control sends up to the first opaque ancestor
// to have its background painted into a DC, in that ancestor's client
// coordinates: WM_PRINTCLIENT with PRF_ERASEBKGND.
void PaintAncestorBackground(HWND child, HDC dc);

}  // namespace gui
