// Turns the fatal end (archive/fatal.h) into a recorded outcome, so a test
// or a fuzzer can look at the state the failing code left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/core/fatal.h"

namespace paktest {

// What the fatal end reported; thrown by the trap's terminator.
struct FatalEnd {
  int32_t code;  // the exit code
  std::string caption;
  std::string text;
};

// While alive, FatalRuntimeError reports into the trap and ends with a
// thrown FatalEnd instead of ending the process. The code that failed is
// left as the fatal end leaves it: nothing is unwound or closed.
class FatalTrap {
 public:
  FatalTrap();
  ~FatalTrap();
  FatalTrap(const FatalTrap&) = delete;
  FatalTrap& operator=(const FatalTrap&) = delete;

  // Runs `f`; the fatal end it met, or nullopt when it returned. Any other
  // exception passes through.
  std::optional<FatalEnd> Run(const std::function<void()>& f);

  // Reports shown during the last Run; a fatal end shows exactly one.
  int reportsShown() const;

 private:
  pak::FatalReporter previousReporter_;
  pak::ProcessTerminator previousTerminator_;
};

}  // namespace paktest
