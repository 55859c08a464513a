// A single-selection, unsorted list box of text rows, painted through an
// off-screen buffer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/gui/control_win.h"

namespace gui {

struct ListBoxArgs {
  ControlArgs control;
  bool doubleBuffered = true;
};

class ListBox : public Control {
 public:
  static constexpr int kDefaultWidth = 164;

  static std::unique_ptr<ListBox> Create(const ListBoxArgs& args);

  int Count() const;
  // Row `index` becomes `text`: the row is deleted and the text inserted at
  // its index; with exactly `index` rows this appends.
  void SetRow(int index, const std::string& text);
  // Removes every row from `first` on, with one redraw for them all.
  void DeleteRowsFrom(int first);
  // The selected row, -1 when none is.
  int CurrentIndex() const;

  // LBN_SELCHANGE: changes the user makes, none made from code.
  std::function<void()> onSelectionChanged;

  void OnNotify(WORD code) override;

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;
};

}  // namespace gui
