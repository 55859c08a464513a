// The fatal I/O error of the window program: the check that follows every
// record file operation, and the report that ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace pak {

// Ends the program through FatalRuntimeError when an operation failed. The
// reported location is this call's return address as an offset into the
// program image: it names the call site and survives address randomisation.
// Never inlined, so that every call site has an address of its own.
__attribute__((noinline)) void CheckIo();

// Shows the report through the installed reporter, runs the program-wide
// finalizers in reverse order and ends the process with `code`. It does not
// unwind the caller: nothing the caller opened is closed, nothing it wrote
// is removed.
[[noreturn]] void FatalRuntimeError(int32_t code, std::uintptr_t location);

// "Runtime error     at 00000000" with the code right-aligned to end at
// character 17 (overflowing leftwards) and the location in eight upper-case
// hex digits.
std::string RuntimeErrorText(int32_t code, std::uintptr_t location);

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
