/*
 * Takes dialog answers from the front of a queue, one per showing, and keeps the selection in step
 * while rows are replaced, appended or deleted. A dialog without a queued answer, or a row set
 * beyond the end, throws.
 */
#include "tests/support/fake_window.h"

#include <stdexcept>

namespace paktest {

bool FakeWindow::Show(std::deque<DialogAnswer>& answers, std::string& fileName, int& shown) {
  if (answers.empty()) throw std::logic_error("a dialog was shown that the test did not expect");
  const DialogAnswer a = answers.front();
  answers.pop_front();
  ++shown;
  fileName = a.confirmed ? a.path : std::string();
  return a.confirmed;
}

void FakeWindow::SetEntryRow(int index, const std::string& text) {
  if (index < 0 || index > static_cast<int>(rows.size())) {
    throw std::logic_error("row " + std::to_string(index) + " set on a list of " +
                           std::to_string(rows.size()));
  }
  // Deleting the selected row leaves the list without a selection.
  if (index < static_cast<int>(rows.size())) {
    // Replacing is a delete plus an insert. With row 3 selected, setting row 1 moves the selection
    // to 2 and the insert brings it back to 3; setting row 3 leaves -1.
    rows.erase(rows.begin() + index);
    if (currentIndex == index) currentIndex = -1;
    else if (currentIndex > index) --currentIndex;
  }
  rows.insert(rows.begin() + index, text);
  if (currentIndex >= index) ++currentIndex;
}

void FakeWindow::DeleteEntryRowsFrom(int first) {
  if (first < 0) first = 0;
  if (first >= static_cast<int>(rows.size())) return;
  rows.resize(static_cast<std::size_t>(first));
  if (currentIndex >= first) currentIndex = -1;
}

}  // namespace paktest
