// The window program's entry: start-up, the message loop, the end.
#include "archive/fatal.h"
#include "shell/gui/app_win.h"
#include "shell/gui/gui_win.h"
#include "shell/main_form.h"

namespace {

// The fatal I/O report: no owner, so it shows even while a dialog is up.
void ReportFatal(const char* caption, const char* text) { MessageBoxA(nullptr, text, caption, MB_OK); }

}  // namespace

// The command line is not read.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // The runtime initialized itself before this; then the control layer.
  gui::Initialize(instance);
  pak::InstallFatalReporter(ReportFatal);

  // When the system refuses a window there is nothing to show or run.
  if (MainForm* form = MainForm::Create(nullptr)) gui::app::Run(form->Window);
  gui::app::End();
}
