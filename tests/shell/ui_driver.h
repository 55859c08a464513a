// Drives the window program from another Windows process, as a person
// would: it starts the real exe, clicks with the real mouse input, types
// into the real common dialogs and reads back what the windows show.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/shell/font_probe.h"

namespace e2e {

struct Config {
  std::string exe;               // the window program
  std::string outDir;            // screenshots go here
  std::string readonlyArchive;   // an archive the script made unwritable, or empty
  std::string probeDll;          // font probe beside the driver
  std::string demoArchive;       // demo/gravemire-demo.pak
  std::string pakx;              // pakx.exe of the same build
};
Config& config();

inline constexpr const char kCaption[] = "Gravemire music extractor";

// "/tmp/x" -> "Z:\tmp\x"; Windows paths are left as they are.
std::string WindowsPath(const std::string& path);

// Polls `done` until it holds or `timeoutMs` passes. Only a bound against a
// hang: every check states the outcome it waits for.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000);

std::string ClassOf(HWND window);
std::string TextOf(HWND window);
// Rectangle of `window` in the client coordinates of its parent.
RECT RectInParent(HWND window);
std::vector<std::string> ListRows(HWND list);
int ListSelection(HWND list);

// One running copy of the program.
class App {
 public:
  explicit App(const std::string& arguments = "");
  ~App();  // ends the copy if a test left it running
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  bool started() const { return main_ != nullptr; }
  HWND main() const { return main_; }
  DWORD processId() const { return pi_.dwProcessId; }
  DWORD threadId() const { return pi_.dwThreadId; }

  // The ten controls, found by class and start-up text.
  HWND fileSizeLabel = nullptr, titleLabel = nullptr, hintLabel = nullptr,
       fileCountLabel = nullptr, openButton = nullptr, entryList = nullptr,
       groupBox = nullptr, webLinkLabel = nullptr, mailLinkLabel = nullptr,
       saveButton = nullptr;

  bool Running() const;
  // Waits for the process to end; its exit code, or STILL_ACTIVE.
  DWORD WaitForExit(DWORD timeoutMs = 15000);
  // Returns once the program's thread is back in a message loop: its main
  // loop, or the modal loop of a dialog or message box it shows.
  bool Settle() const;

  // Visible top-level windows of the program's thread other than the main
  // window: dialogs and message boxes.
  std::vector<HWND> Popups() const;
  // Waits for a popup of class #32770 whose caption is `caption` (any caption
  // when empty); null after the timeout.
  HWND WaitForPopup(const std::string& caption = "", DWORD timeoutMs = 10000) const;

  // Mouse click at the centre of `control`, or at `pointInClient` of it.
  void Click(HWND control) const;
  void ClickAt(HWND control, POINT pointInClient) const;
  void ClickRow(int row) const;

  std::string FileCountText() const { return TextOf(fileCountLabel); }
  std::string FileSizeText() const { return TextOf(fileSizeLabel); }
  std::vector<std::string> Rows() const { return ListRows(entryList); }

  // Font of a control as the program set it (through the hooked probe).
  bool ProbeFont(HWND control, FontProbeResult& result) const;

 private:
  void FindControls();

  PROCESS_INFORMATION pi_{};
  HWND main_ = nullptr;
  HHOOK hook_ = nullptr;
  HANDLE probeMapping_ = nullptr;
};

// The common file dialogs and message boxes the program shows.
namespace dialogs {
inline constexpr int kFileNameBox = 0x47C;  // cmb13
inline constexpr int kTypeList = 0x470;     // cmb1
inline constexpr int kMessageText = 0xFFFF;

std::string FileNameBoxText(HWND dialog);
int TypeListSelection(HWND dialog);
std::string TypeListText(HWND dialog, int index);
void ChooseType(HWND dialog, int index);
// Types `path` into the file-name box and presses OK. Returns once the
// dialog is gone or has shown a question of its own (returned then).
HWND Confirm(const App& app, HWND dialog, const std::string& path);
void Cancel(const App& app, HWND dialog);
std::string MessageText(HWND box);
void PressButton(HWND box, int id);
}  // namespace dialogs

// Screen pixels, read from the X server through the screen DC.
class ScreenShot {
 public:
  ScreenShot();
  int width() const { return width_; }
  int height() const { return height_; }
  COLORREF Pixel(int x, int y) const;
  bool SaveBmp(const std::string& path) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<unsigned char> bgr_;  // top-down rows, 3 bytes a pixel
};

}  // namespace e2e
