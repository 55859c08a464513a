#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/interrupt.h"

#include <atomic>

namespace pakx {

namespace {
// Lock-free, so a signal handler may store to it.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

int InterruptSignal() { return received.load(std::memory_order_relaxed); }
void RequestInterrupt(int signal) { received.store(signal, std::memory_order_relaxed); }
void ClearInterrupt() { received.store(0, std::memory_order_relaxed); }

}  // namespace pakx
