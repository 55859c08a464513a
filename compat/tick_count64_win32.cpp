// Windows XP has no GetTickCount64 (Vista and later), yet the static
// winpthreads of MinGW-w64 imports it for its timeouts, and an import the
// loader cannot find stops the program before it starts. This object stands
// in for the import: the system's function where there is one, else a
// monotonic count from the performance counter (there since Windows 2000).
#include <windows.h>

namespace {

ULONGLONG WINAPI CounterMilliseconds() {
  static LARGE_INTEGER frequency;  // fixed at boot; a race writes the same value
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<ULONGLONG>(now.QuadPart / frequency.QuadPart * 1000 +
                                now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart);
}

ULONGLONG WINAPI FirstCall();

using TickCount64 = ULONGLONG(WINAPI*)();

}  // namespace

// The import slot winpthreads calls through, defined here so that no
// import entry is made; the first call points it at the right function.
extern "C" TickCount64 imp_GetTickCount64 __asm__("__imp__GetTickCount64@0") = FirstCall;

namespace {

ULONGLONG WINAPI FirstCall() {
  auto system = reinterpret_cast<TickCount64>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount64")));
  imp_GetTickCount64 = system != nullptr ? system : CounterMilliseconds;
  return imp_GetTickCount64();
}

}  // namespace
