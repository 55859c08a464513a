// What a user does with the window, step by step, and the checks every
// scenario shares. Built on ui_driver.h; used by the scenario files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shell/ui_driver.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace e2e {

using paktest::Bytes;

// An archive written for one scenario, with the bytes it must still hold
// when the scenario ends.
struct ArchiveFile {
  ArchiveFile(const paktest::TempDir& dir, const std::string& name, Bytes bytes);
  std::string path;
  Bytes bytes;
  // The program opened the archive but never changed it.
  void ExpectUnchanged() const;
};

// Presses "Open archive" and returns the open dialog (null when none came).
HWND OpenDialog(const App& app);
// The whole open: dialog, file, OK; back once the program has handled it
// (listed, or showing the message box or the report it raised).
void OpenArchive(const App& app, const std::string& path);
// Presses "Save file" and returns the save dialog.
HWND SaveDialog(const App& app);
// The whole save to `path`, answering "yes" should the dialog ask about
// replacing a file; `type` is the index to choose in the type list, or -1.
void SaveEntry(const App& app, const std::string& path, int type = -1);

// Clicks row `row` and waits until the size label shows `expected`.
void SelectByClick(const App& app, int row, const std::string& expected);
// Presses the Down arrow in the list and waits for `expected`.
void SelectNextByKey(const App& app, const std::string& expected);

// The message box of the program's main window with `text`; pressed OK.
void ExpectMessageAndDismiss(const App& app, const std::string& text);

// The fatal report: "Error" box without owner; returns its location part
// after pressing OK and checking the exit code.
struct FatalReport {
  bool shown = false;
  std::string text;
  DWORD exitCode = STILL_ACTIVE;
};
FatalReport DismissFatalReport(App& app);

std::string SizeText(int size);
std::string CountText(int count);

// pakx.exe (config().pakx) run to its end with `arguments` (quoted by the
// caller as a Windows command line); its exit code and what it printed.
struct PakxRun {
  DWORD exitCode = STILL_ACTIVE;
  std::string output;
};
PakxRun RunPakx(const std::string& arguments);

// Size of the program's image in memory, from its PE header.
DWORD ImageSizeOf(const std::string& exe);

}  // namespace e2e
