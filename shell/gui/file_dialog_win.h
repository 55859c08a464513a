// The common open and save dialogs, with the file name and the type index
// they keep between showings.
#pragma once

#include <string>

#include "shell/gui/gui_win.h"

#include <commdlg.h>

namespace gui {

enum class FileDialogKind { Open, Save };

struct FileDialogArgs {
  FileDialogKind kind = FileDialogKind::Open;
  HWND owner = nullptr;
  // Display names and patterns separated by '|': "Ogg files|*.ogg|...".
  // Empty: no type list.
  std::string filter;
  std::string defaultExtension;  // handed to the system as it is
  DWORD flags = 0;
};

class FileDialog : public Object {
 public:
  // Longest file name the dialog hands the system or takes back; its
  // buffer holds one byte more for the terminating zero.
  static constexpr int kMaxFileName = 261;

  explicit FileDialog(const FileDialogArgs& args) : args_(args) {}

  void SetOwner(HWND owner) { args_.owner = owner; }
  HWND owner() const { return args_.owner; }

  // Shows the dialog modally. Confirmed: true, the file name becomes the
  // chosen full path and the type index the one left selected (1-based).
  // Otherwise (cancel, or the system failed): false, the file name becomes
  // empty and the type index stays.
  bool Execute();

  const std::string& fileName() const { return fileName_; }
  DWORD filterIndex() const { return filterIndex_; }

 private:
  FileDialogArgs args_;
  std::string fileName_;
  DWORD filterIndex_ = 0;
};

}  // namespace gui
