// Push buttons and group boxes: both of the system's "BUTTON" class.
#pragma once

#include <functional>
#include <memory>

#include "shell/gui/control_win.h"

namespace gui {

class Button : public Control {
 public:
  static constexpr int kDefaultHeight = 22;

  static std::unique_ptr<Button> Create(const ControlArgs& args);

  // BN_CLICKED; a disabled button runs nothing.
  std::function<void()> onClick;

  void OnNotify(WORD code) override;
};

// A frame drawn by the system. It can hold controls of its own, whose
// notifications and colour queries it passes on like a form.
class GroupBox : public Control {
 public:
  static std::unique_ptr<GroupBox> Create(const ControlArgs& args);
};

}  // namespace gui
