// What the archive handlers need of the main window, and nothing more. The
// window program implements it over its controls; the tests and the fuzzer
// implement it with a fake.
#pragma once

#include <string>

namespace pak {

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Shows the open dialog modally. True when a file was confirmed; the
  // dialog's file name is then its full path, after a cancel it is empty.
  virtual bool ShowOpenArchiveDialog() = 0;
  virtual std::string OpenArchiveFileName() = 0;
  // The same for the save dialog.
  virtual bool ShowSaveEntryDialog() = 0;
  virtual std::string SaveEntryFileName() = 0;

  virtual void SetFileCountText(const std::string& text) = 0;
  virtual void SetFileSizeText(const std::string& text) = 0;

  // Row `index` becomes `text`: an existing row is deleted and the text is
  // inserted at its index; with exactly `index` rows the text is appended.
  virtual void SetEntryRow(int index, const std::string& text) = 0;
  // Removes every row from `first` on.
  virtual void DeleteEntryRowsFrom(int first) = 0;
  // Index of the selected row, -1 when none is.
  virtual int CurrentEntryIndex() = 0;

  virtual void EnableSaveButton() = 0;

  // A message box owned by the window, titled with its caption, OK only.
  virtual void ShowMessage(const std::string& text) = 0;
};

}  // namespace pak
