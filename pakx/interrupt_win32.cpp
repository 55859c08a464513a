// Console events set the interrupt flag: Ctrl+C and Ctrl+Break act like
// SIGINT, closing the console like SIGTERM.
#include <windows.h>

#include <csignal>

#include "pakx/interrupt.h"

namespace pakx {

namespace {
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RequestInterrupt(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}
}  // namespace

void InstallInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

}  // namespace pakx
