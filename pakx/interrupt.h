// SIGINT/SIGTERM (console Ctrl+C/close on Windows) only set a flag; the
// copy loops check it between blocks, remove their unfinished files and
// return. The handlers are installed by interrupt_posix.cpp or
// interrupt_win32.cpp; the flag is shared by every writer thread.
#pragma once

#include "pakx/libpak_names.h"  // libpak's names, unqualified

namespace pakx {

void InstallInterruptHandlers();
// The signal number received, or 0.
int InterruptSignal();
// What a handler does; tests call it to simulate a signal.
void RequestInterrupt(int signal);
void ClearInterrupt();

}  // namespace pakx
