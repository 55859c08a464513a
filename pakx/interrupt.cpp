#include "pakx/interrupt.h"

#include <atomic>
#include <csignal>

#ifndef _WIN32
#include <setjmp.h>
#endif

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

sigjmp_buf busJump;
volatile sig_atomic_t busGuarded = 0;
extern "C" void OnBusError(int) {
  if (busGuarded) siglongjmp(busJump, 1);
  // Not ours: die of it as without a handler.
  std::signal(SIGBUS, SIG_DFL);
  std::raise(SIGBUS);
}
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

bool GuardBusErrors(void (*touch)(void*), void* context) {
#ifdef _WIN32
  touch(context);
  return true;
#else
  struct sigaction action {}, previous {};
  action.sa_handler = OnBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  bool ok = true;
  if (sigsetjmp(busJump, 1) == 0) {
    busGuarded = 1;
    touch(context);
  } else {
    ok = false;
  }
  busGuarded = 0;
  sigaction(SIGBUS, &previous, nullptr);
  return ok;
#endif
}

int InterruptSignal() { return received.load(); }
void RequestInterrupt(int signal) { received = signal; }
void ClearInterrupt() { received = 0; }

}  // namespace pakx
