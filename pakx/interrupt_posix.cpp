// SIGINT, SIGTERM, SIGHUP (a closed terminal, a dropped SSH session) and
// SIGQUIT set the interrupt flag and nothing else. A signal the caller set
// to be ignored (nohup, a background job) stays ignored.
#include <csignal>
#include <initializer_list>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/interrupt.h"

namespace pakx {

namespace {
extern "C" void OnSignal(int signal) { RequestInterrupt(signal); }
}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a long copy or a waiting open comes back early and sees the flag
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous {};
    sigaction(signal, &action, &previous);
    if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
  }
}

}  // namespace pakx
