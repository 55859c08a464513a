// Console events set the interrupt flag: Ctrl+C and Ctrl+Break act like
// SIGINT, closing the console (or logging off) like SIGTERM.
#include <windows.h>

#include <csignal>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/interrupt.h"

namespace pakx {

namespace {
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool key = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  RequestInterrupt(key ? SIGINT : SIGTERM);
  // A closed console, log-off or shutdown ends the process as soon as this
  // returns: wait here while pakx removes its unfinished files and exits
  // (the system allows about 5 seconds).
  if (!key) Sleep(4500);
  return TRUE;
}
}  // namespace

void InstallInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

}  // namespace pakx
