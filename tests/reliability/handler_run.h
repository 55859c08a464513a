// Runs the window program's handlers in the test process. A fatal I/O error
// would end the process; here the terminator records the exit code and
// leaves the handler by an exception, and the report text is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_window.h"

namespace reltest {

struct Outcome {
  bool ended = false;  // the program ended with the fatal report
  int32_t code = 0;    // its exit code
  std::string caption, report;
};

// Runs one handler. After a fatal end the program-wide handler state is put
// back to a fresh start through the system's file api, closing what the
// handler left open, as the end of the process would.
Outcome RunHandler(const std::function<void()>& handler);

// An end with exit code `code` and its whole report
// (paktest::FatalReportMismatch).
::testing::AssertionResult IsFatalReport(const Outcome& outcome, int32_t code);
// The location of a report that passed IsFatalReport.
uint32_t ReportLocation(const Outcome& outcome);

// One start of the window program: a fake window and fresh handler state.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome List(const std::string& archive);
  Outcome Select(int row);
  Outcome Save(const std::string& output);

  paktest::FakeWindow window;
};

}  // namespace reltest
