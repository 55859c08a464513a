// Running the program's one main window: the message loop, the end of the
// session, and the program-wide finalization and exit.
#pragma once

#include <string>

#include "shell/gui/form_win.h"

namespace gui::app {

// Shows `mainForm` and takes messages until the quit message arrives; then
// releases `mainForm` with everything registered with it. At log-off or
// shut-down it does not return: the form is released and the process ends
// with the program's exit code (0, or a fatal error's code while its report
// is up).
void Run(Form* mainForm);

// Runs the program-wide finalization and ends the process with `exitCode`,
// by default the program's own: 0 unless a fatal error kept its code.
[[noreturn]] void End();
[[noreturn]] void End(UINT exitCode);

// The modal message box of the program.
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);

// The fatal report: a box without owner. The main window is disabled under
// it, so no click or key starts a second handler inside the first one's
// report; it still paints.
void ShowFatalReport(const char* caption, const char* text);

}  // namespace gui::app
