#include "pakx/interrupt.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pakx {

namespace {

std::atomic<int> received{0};

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Ctrl+C and Ctrl+Break act like SIGINT; closing the console like SIGTERM.
  received = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
  return TRUE;
}
#else
extern "C" void OnSignal(int signal) { received = signal; }
#endif

}  // namespace

void InstallInterruptHandlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a long copy comes back early and sees the flag
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

int InterruptSignal() { return received.load(); }
void RequestInterrupt(int signal) { received = signal; }
void ClearInterrupt() { received = 0; }

}  // namespace pakx
