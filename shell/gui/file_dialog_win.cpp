/*
 * Fills an OPENFILENAMEA from the stored arguments, runs the system's open or save dialog and
 * keeps the outcome. A confirmed name and type index become the starting values of the next
 * showing; a cancelled one starts with no name.
 */
#include "shell/gui/file_dialog_win.h"

#include <cderr.h>
#include <commdlg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "shell/core/fatal.h"

namespace gui {

namespace {

// The system wants "name\0pattern\0...\0\0".
std::string SystemFilter(const std::string& filter) {
  // Every '|' becomes a separator, so a display name cannot contain one. "Ogg files|*.ogg" turns
  // into name, zero, pattern; the two zeros added below end the pattern and then the list.
  std::string out = filter;
  for (char& c : out) {
    if (c == '|') c = '\0';
  }
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

}  // namespace

bool FileDialog::Execute() {
  auto buffer = std::make_unique<char[]>(kMaxFileName + 1);
  const std::size_t kept = std::min<std::size_t>(fileName_.size(), kMaxFileName);
  std::memcpy(buffer.get(), fileName_.data(), kept);
  buffer[kept] = '\0';

  // Kept in a local because ofn only points into it while the dialog runs.
  const std::string filter = args_.filter.empty() ? std::string() : SystemFilter(args_.filter);
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = args_.owner;
  ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = filterIndex_;
  ofn.lpstrFile = buffer.get();
  ofn.nMaxFile = kMaxFileName + 1;
  ofn.lpstrDefExt = args_.defaultExtension.empty() ? nullptr : args_.defaultExtension.c_str();
  ofn.Flags = args_.flags;

  const BOOL confirmed =
      args_.kind == FileDialogKind::Save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  if (confirmed) {
    filterIndex_ = ofn.nFilterIndex;
    fileName_ = buffer.get();
    return true;
  }
  // The system failing for want of memory is no cancel.
  const DWORD error = CommDlgExtendedError();
  if (error == CDERR_MEMALLOCFAILURE || error == CDERR_MEMLOCKFAILURE) pak::OutOfMemory();
  fileName_.clear();
  return false;
}

}  // namespace gui
