// Running the program's one main window: the message loop, the end of the
// session, and the program-wide finalization and exit.
#pragma once

#include <string>

#include "shell/gui/form_win.h"

namespace gui::app {

// Shows `mainForm` and takes messages until the quit message arrives; then
// releases `mainForm` with everything registered with it. At log-off or
// shut-down it does not return: the form is released and the process ends
// with exit code 0.
void Run(Form* mainForm);

// Runs the program-wide finalization and ends the process with `exitCode`:
// 0 for a normal end. (A fatal error ends through the archive core.)
[[noreturn]] void End(UINT exitCode = 0);

// The modal message box of the program.
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);

}  // namespace gui::app
