// Static text labels: single-line ones that can size themselves to their
// text, and word-wrapping ones, left-aligned or centred.
#pragma once

#include <memory>

#include "shell/gui/control_win.h"

namespace gui {

enum class LabelKind {
  SingleLine,   // SS_LEFTNOWORDWRAP: one line, clipped at the right edge
  WrapLeft,     // SS_LEFT
  WrapCentred,  // SS_CENTER
};

struct LabelArgs {
  ControlArgs control;
  LabelKind kind = LabelKind::SingleLine;
  // Width and height follow the text: its extent in the label's own font
  // plus one pixel each way, measured again whenever text or font change.
  // Left and top stay.
  bool autoSize = false;
};

class Label : public Control {
 public:
  // Default size of a single-line label: 22 pixels high.
  static constexpr int kDefaultHeight = 22;

  // Nullptr when the system refuses the window.
  static std::unique_ptr<Label> Create(const LabelArgs& args);

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  void FitToText();
  // Repaints the part of the parent the label covered or covers now, so a
  // transparent label never shows its old text or size.
  void RepaintUnder(const RECT& before);

  bool autoSize_ = false;
};

}  // namespace gui
