// SIGINT/SIGTERM (console Ctrl+C/close on Windows) only set a flag; the
// copy loop checks it between blocks, removes its temporary and returns.
#pragma once

namespace pakx {

void InstallInterruptHandlers();
// The signal number received, or 0.
int InterruptSignal();
// What a handler does; tests call it to simulate a signal.
void RequestInterrupt(int signal);
void ClearInterrupt();

// Runs `touch`; false if it raised SIGBUS (a mapped page of a file that
// shrank meanwhile) instead of dying of it. Windows: just runs it.
bool GuardBusErrors(void (*touch)(void*), void* context);

}  // namespace pakx
