// The fatal I/O error of the window program: the check that follows every
// record file operation, and the report that ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pak {

// Ends the program through FatalRuntimeError when an operation failed. The
// reported location is this call's return address as an offset into the
// program image: it names the call site and survives address randomisation.
// Never inlined, so that every call site has an address of its own.
__attribute__((noinline)) void CheckIo();

// Keeps `code` as the exit code, shows the report through the installed
// reporter, runs the program-wide finalizers in reverse order and ends the
// process with the code. It does not unwind the caller: nothing the caller
// opened is closed, nothing it wrote is removed. A failure while the report
// is up (the window painting under it runs out of memory) shows no second
// report and ends with the first one's code.
[[noreturn]] void FatalRuntimeError(int32_t code, std::uintptr_t location);

// 0 until a fatal error keeps its code; every end of the program ends with
// it, log-off during the report included.
int32_t ExitCode();

// "Runtime error     at 00000000" with the code right-aligned to end at
// character 17 (overflowing leftwards) and the location in eight upper-case
// hex digits. Formed in a buffer of its own: no allocation, so it can be
// shown when memory has run out.
using ReportText = std::array<char, 30>;  // 29 characters and the zero
ReportText FormatRuntimeError(int32_t code, std::uintptr_t location);
std::string RuntimeErrorText(int32_t code, std::uintptr_t location);

// Running out of memory ends the program the same way, with this code. No
// check of ours failed, so there is no call site to name: location 0.
inline constexpr int32_t kOutOfMemory = 203;
[[noreturn]] void OutOfMemory();
// Makes every failing operator new end through OutOfMemory (the program's
// std::new_handler).
void InstallOutOfMemoryHandler();

// How the report reaches the user. The default writes "<caption>: <text>"
// to standard error; the window program installs a message box.
using FatalReporter = void (*)(const char* caption, const char* text);
FatalReporter InstallFatalReporter(FatalReporter reporter);

// The last step: ends the process. The default is sysio::EndProcess; a
// fuzzer installs one that records the outcome and leaves the handler by
// other means. It must not return.
using ProcessTerminator = void (*)(int32_t exitCode);
ProcessTerminator InstallProcessTerminator(ProcessTerminator terminator);

// Program-wide finalization, shared by the normal end and the fatal end.
void AddFinalizer(void (*finalizer)());
void RunFinalizers();

}  // namespace pak
