#include "shell/gui/app_win.h"

#include "shell/core/fatal.h"

namespace gui::app {

namespace {

// Program-wide state of the loop; one thread, one main window.
Form* mainWindow = nullptr;
bool running = false;
bool ended = false;

void ReleaseMainWindow(Form* form) {
  running = false;
  mainWindow = nullptr;
  form->Release();
}

void EndSession() {
  Form* form = mainWindow;
  ended = true;
  // Destroying the window from inside its own message: nothing of it is
  // touched afterwards, and the process ends here.
  if (form) ReleaseMainWindow(form);
  End();
}

}  // namespace

void Run(Form* mainForm) {
  running = true;
  mainWindow = mainForm;
  mainForm->onSessionEnd = EndSession;
  mainForm->Show(SW_SHOW);
  while (!ended) {
    WaitMessage();  // no idle work, no timer: sleep until something arrives
    MSG msg;
    while (!ended && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ended = true;
        break;
      }
      // No IsDialogMessage: Tab moves nothing.
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  ReleaseMainWindow(mainForm);
}

void End() { End(static_cast<UINT>(pak::ExitCode())); }

void End(UINT exitCode) {
  pak::RunFinalizers();
  ExitProcess(exitCode);
}

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  return MessageBoxA(owner, text.c_str(), caption.c_str(), flags);
}

void ShowFatalReport(const char* caption, const char* text) {
  // Never enabled again: the process ends when the box goes.
  if (mainWindow && mainWindow->hwnd()) EnableWindow(mainWindow->hwnd(), FALSE);
  MessageBoxA(nullptr, text, caption, MB_OK);
}

}  // namespace gui::app
