#include "tests/support/fatal_trap.h"

namespace paktest {

namespace {

// The reporter and terminator are plain function pointers: the report
// waits here for the terminator that throws it.
std::string lastCaption, lastText;
int reports = 0;

void Record(const char* caption, const char* text) {
  lastCaption = caption;
  lastText = text;
  ++reports;
}

[[noreturn]] void Throw(int32_t code) { throw FatalEnd{code, lastCaption, lastText}; }

}  // namespace

FatalTrap::FatalTrap()
    : previousReporter_(pak::InstallFatalReporter(Record)),
      previousTerminator_(pak::InstallProcessTerminator(Throw)) {
  lastCaption.clear();
  lastText.clear();
  reports = 0;
}

FatalTrap::~FatalTrap() {
  pak::InstallFatalReporter(previousReporter_);
  pak::InstallProcessTerminator(previousTerminator_);
}

std::optional<FatalEnd> FatalTrap::Run(const std::function<void()>& f) {
  lastCaption.clear();
  lastText.clear();
  reports = 0;
  try {
    f();
  } catch (const FatalEnd& end) {
    return end;
  }
  return std::nullopt;
}

int FatalTrap::reportsShown() const { return reports; }

}  // namespace paktest
