// The window program's entry: start-up, the message loop, the end.
#include "archive/fatal.h"
#include "shell/gui/app_win.h"
#include "shell/gui/gui_win.h"
#include "shell/main_form.h"

namespace {

constexpr UINT kNoWindowExitCode = 1;

// The fatal I/O report: no owner, so it shows even while a dialog is up.
void ReportFatal(const char* caption, const char* text) { MessageBoxA(nullptr, text, caption, MB_OK); }

}  // namespace

// The command line is not read.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // The runtime initialized itself before this; then the control layer.
  gui::Initialize(instance);
  pak::InstallFatalReporter(ReportFatal);

  MainForm* form = MainForm::Create(nullptr);
  // The system refused a window (no display, out of resources): nothing to
  // show or run. Nothing is reported, but the exit code tells.
  if (!form) gui::app::End(kNoWindowExitCode);
  gui::app::Run(form->Window);
  gui::app::End();
}
