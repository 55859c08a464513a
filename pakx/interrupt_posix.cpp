// SIGINT and SIGTERM set the interrupt flag and nothing else.
#include <csignal>

#include "pakx/interrupt.h"

namespace pakx {

namespace {
extern "C" void OnSignal(int signal) { RequestInterrupt(signal); }
}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a long copy comes back early and sees the flag
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace pakx
