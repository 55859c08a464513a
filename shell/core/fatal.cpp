/*
 * Ends the program on a fatal error. CheckIo and OutOfMemory both lead to FatalRuntimeError, which
 * keeps the code, formats the text, shows it through the reporter, runs the finalizers and calls
 * the terminator. The reporter, terminator, exit code and finalizer list are process-wide state.
 */
#include "shell/core/fatal.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "shell/core/file_api.h"
#include "shell/core/record_file.h"

namespace pak {

namespace {

constexpr char kErrorCaption[] = "Error";
constexpr char kTemplate[] = "Runtime error     at 00000000";
constexpr std::size_t kCodeLastChar = 16;      // character 17, counted from 1
constexpr std::size_t kLocationLastChar = 28;  // character 29

void ReportOnStandardError(const char* caption, const char* text) {
  sysio::WriteStandardError(std::string(caption) + ": " + text + "\n");
}

void EndThisProcess(int32_t exitCode) { sysio::EndProcess(static_cast<uint32_t>(exitCode)); }

FatalReporter reporter = ReportOnStandardError;
ProcessTerminator terminator = EndThisProcess;
int32_t exitCode = 0;
bool reporting = false;

// Cleared however the reporter is left: a test's terminator throws.
struct Reporting {
  Reporting() { reporting = true; }
  ~Reporting() { reporting = false; }
};

// A function-local static is built on first use, so AddFinalizer also works during static
// initialisation of other files.
std::vector<void (*)()>& Finalizers() {
  static std::vector<void (*)()> finalizers;
  return finalizers;
}

}  // namespace

ReportText FormatRuntimeError(int32_t code, std::uintptr_t location) {
  ReportText text;
  static_assert(sizeof kTemplate == std::tuple_size_v<ReportText>);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = kTemplate[i];
  // Unsigned, so a negative code prints as its 32-bit pattern: -1 gives 4294967295, whose ten
  // digits fill indexes 7 to 16.
  uint32_t digits = static_cast<uint32_t>(code);
  std::size_t at = kCodeLastChar;
  // The body runs at least once, so code 0 still prints a digit. Code 203 lands in indexes 14 to
  // 16.
  do {
    text[at--] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  } while (digits != 0);

  // Only the low 32 bits of a location fit the template's eight digits.
  uint32_t hex = static_cast<uint32_t>(location);
  // Stops at the last nonzero digit; the template's zeros pad the rest, so 0x1A2B shows as
  // 00001A2B.
  for (at = kLocationLastChar; hex != 0; hex >>= 4) text[at--] = "0123456789ABCDEF"[hex & 0xF];
  return text;
}

std::string RuntimeErrorText(int32_t code, std::uintptr_t location) {
  return FormatRuntimeError(code, location).data();
}

void CheckIo() {
  const int32_t code = PendingIoError();
  if (code == 0) return;
  FatalRuntimeError(code, sysio::ImageOffsetOf(__builtin_return_address(0)));
}

void FatalRuntimeError(int32_t code, std::uintptr_t location) {
  // A failure inside the reporter comes back here with the flag set: it skips the report, keeps
  // the first code and goes on to end the process.
  if (!reporting) {
    exitCode = code;
    const ReportText text = FormatRuntimeError(code, location);
    Reporting shown;
    reporter(kErrorCaption, text.data());
  }
  RunFinalizers();
  terminator(exitCode);
  std::abort();  // a terminator that returns is a programming error
}

int32_t ExitCode() { return exitCode; }

void OutOfMemory() { FatalRuntimeError(kOutOfMemory, 0); }

// operator new calls its handler again whenever it returns; OutOfMemory never does.
void InstallOutOfMemoryHandler() { std::set_new_handler(OutOfMemory); }

FatalReporter InstallFatalReporter(FatalReporter r) {
  FatalReporter previous = reporter;
  // Null restores the default.
  reporter = r ? r : ReportOnStandardError;
  return previous;
}

ProcessTerminator InstallProcessTerminator(ProcessTerminator t) {
  ProcessTerminator previous = terminator;
  terminator = t ? t : EndThisProcess;
  return previous;
}

void AddFinalizer(void (*finalizer)()) { Finalizers().push_back(finalizer); }

void RunFinalizers() {
  // Each runs once, newest first, even if the list grows meanwhile.
  auto& list = Finalizers();
  while (!list.empty()) {
    auto f = list.back();
    // Removed before the call, so a finalizer that itself ends in FatalRuntimeError isn't run
    // again by the nested RunFinalizers.
    list.pop_back();
    f();
  }
}

}  // namespace pak
