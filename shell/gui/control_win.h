// The part every child control shares: a standard Windows control whose
// window procedure we subclass. The window belongs to its parent (destroyed
// with it); the object belongs to the form that registered it (freed with
// the form).
#pragma once

#include <string>

#include "shell/gui/window_win.h"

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

class Control : public Window {
 public:
  // The object of a window we subclassed; nullptr for any other window.
  static Control* FromWindow(HWND hwnd);

  bool transparent() const { return transparent_; }

  void SetFont(HFONT font);
  HFONT Font() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  // Position and size in the parent's client coordinates.
  RECT Bounds() const;

  // A WM_COMMAND notification the parent received from this control.
  virtual void OnNotify(WORD /*code*/) {}
  // A message the parent received on behalf of this control: WM_COMMAND or
  // a WM_CTLCOLOR* colour query (`dc` in wParam). True when answered, with
  // the parent's answer in `result`.
  bool AnswerForParent(UINT msg, WPARAM wp, LRESULT* result);

 protected:
  // Creates the window (class, styles) with `args`' position and size,
  // then applies font, colours, cursor and transparency in that order.
  bool CreateControl(const char* windowClass, DWORD style, DWORD exStyle, const ControlArgs& args);

  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;
  LRESULT DefaultProcedure(UINT msg, WPARAM wp, LPARAM lp) override { return CallBase(msg, wp, lp); }
  LRESULT CallBase(UINT msg, WPARAM wp, LPARAM lp);
  // Fills `dc` with whatever stands behind this control: the background of
  // the first ancestor that is not transparent, which paints it on
  // WM_PRINTCLIENT with PRF_ERASEBKGND in its own client coordinates.
  void PaintBackground(HDC dc);

 private:
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  WNDPROC baseProc_ = nullptr;
  HCURSOR cursor_ = nullptr;
  COLORREF textColor_ = kWindowTextColor;
  COLORREF backColor_ = kNoColor;
  bool transparent_ = false;
};

}  // namespace gui
