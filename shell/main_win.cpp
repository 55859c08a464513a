// The window program's entry: start-up, the message loop, the end.
#include "shell/core/fatal.h"
#include "shell/gui/app_win.h"
#include "shell/gui/gui_win.h"
#include "shell/main_form.h"

namespace {

constexpr UINT kNoWindowExitCode = 1;

}  // namespace

// The command line is not read.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // The runtime initialized itself before this (running out of memory ends
  // with its report); then the control layer.
  pak::InstallOutOfMemoryHandler();
  gui::Initialize(instance);
  pak::InstallFatalReporter(gui::app::ShowFatalReport);

  MainForm* form = MainForm::Create(nullptr);
  // The system refused a window (no display, out of resources): nothing to
  // show or run. Nothing is reported, but the exit code tells.
  if (!form) gui::app::End(kNoWindowExitCode);
  gui::app::Run(form->Window);
  gui::app::End();
}
