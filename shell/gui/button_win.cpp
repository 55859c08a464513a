#include "shell/gui/button_win.h"

namespace gui {

std::unique_ptr<Button> Button::Create(const ControlArgs& args) {
  ControlArgs placed = args;
  if (placed.height == 0) placed.height = kDefaultHeight;
  auto button = std::unique_ptr<Button>(new Button);
  if (!button->CreateControl("BUTTON", BS_PUSHBUTTON, 0, placed)) return nullptr;
  return button;
}

void Button::OnNotify(WORD code) {
  // A user cannot click a disabled button, but BM_CLICK still makes some
  // systems (Wine) send BN_CLICKED; a disabled button runs nothing.
  if (code == BN_CLICKED && onClick && IsEnabled()) onClick();
}

std::unique_ptr<GroupBox> GroupBox::Create(const ControlArgs& args) {
  auto box = std::unique_ptr<GroupBox>(new GroupBox);
  if (!box->CreateControl("BUTTON", BS_GROUPBOX, 0, args)) return nullptr;
  return box;
}

}  // namespace gui
