// What every window of the control layer has, top-level form or child
// control: its HWND with this object attached in GWLP_USERDATA, its text,
// the routing of the messages it receives on behalf of our child controls,
// and painting through an off-screen buffer.
#pragma once

#include <functional>
#include <string>

#include "shell/gui/gui_win.h"

namespace gui {

class Window : public Object {
 public:
  HWND hwnd() const { return hwnd_; }

  // The caption of a form, the text of a control.
  void SetText(const std::string& text);
  std::string Text() const;

  // Paints through an off-screen buffer (WM_PAINT), so nothing flickers.
  void SetDoubleBuffered(bool on) { doubleBuffered_ = on; }
  bool doubleBuffered() const { return doubleBuffered_; }

 protected:
  // The message before the default processing, which gets what is not
  // answered here: our children's WM_COMMAND notifications and WM_CTLCOLOR*
  // colour queries go to the child's object.
  virtual LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  // DefWindowProc for a form, the system's control procedure for a control.
  virtual LRESULT DefaultProcedure(UINT msg, WPARAM wp, LPARAM lp) = 0;

  // Answers WM_PAINT: `paint` draws the client area (in client coordinates)
  // into the buffer, whose invalid part is then copied to the screen; when
  // not double-buffered, or no buffer is to be had, it draws on the screen.
  void Paint(const std::function<void(HDC)>& paint);

  HWND hwnd_ = nullptr;  // set when the window is made, cleared when it goes

 private:
  bool doubleBuffered_ = false;
};

}  // namespace gui
