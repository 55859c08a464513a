#include "shell/gui/label_win.h"

namespace gui {

std::unique_ptr<Label> Label::Create(const LabelArgs& args) {
  DWORD style = SS_NOPREFIX | SS_NOTIFY;  // SS_NOTIFY: answers hit tests, so its cursor shows
  switch (args.kind) {
    case LabelKind::SingleLine: style |= SS_LEFTNOWORDWRAP; break;
    case LabelKind::WrapLeft: style |= SS_LEFT; break;
    case LabelKind::WrapCentred: style |= SS_CENTER; break;
  }
  ControlArgs placed = args.control;
  if (placed.height == 0 && args.kind == LabelKind::SingleLine) placed.height = kDefaultHeight;

  auto label = std::unique_ptr<Label>(new Label);
  label->autoSize_ = args.autoSize;
  // Fitting follows from the font change inside Create; fit once more for
  // a label that got no font.
  if (!label->CreateControl("STATIC", style, 0, placed)) return nullptr;
  if (label->autoSize_) label->FitToText();
  return label;
}

LRESULT Label::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETTEXT: {
      const RECT before = Bounds();
      // The system's static paints the new text at once, over the old one
      // when there is no background; store the text only and repaint.
      LRESULT done = DefWindowProcA(hwnd(), msg, wp, lp);
      if (autoSize_) FitToText();
      RepaintUnder(before);
      return done;
    }
    case WM_SETFONT: {
      const RECT before = Bounds();
      LRESULT done = CallBase(msg, wp, lp);
      if (autoSize_) FitToText();
      if (LOWORD(lp)) RepaintUnder(before);
      return done;
    }
  }
  return Control::HandleMessage(msg, wp, lp);
}

void Label::FitToText() {
  const std::string text = Text();
  HDC dc = GetDC(hwnd());
  HGDIOBJ previous = nullptr;
  if (HFONT font = Font()) previous = SelectObject(dc, font);
  SIZE extent = {0, 0};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  if (previous) SelectObject(dc, previous);
  ReleaseDC(hwnd(), dc);
  SetWindowPos(hwnd(), nullptr, 0, 0, extent.cx + 1, extent.cy + 1,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Label::RepaintUnder(const RECT& before) {
  const RECT after = Bounds();
  RECT both;
  UnionRect(&both, &before, &after);
  RedrawWindow(GetParent(hwnd()), &both, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

}  // namespace gui
