/*
 * Drives the handlers as a user would: a session puts the answer or the row into its fake window,
 * then runs the handler inside a trap that turns a fatal end into an Outcome. Handler state is
 * shared by the whole program, so it is reset when a session starts, when it ends and after a
 * fatal end.
 */
#include "tests/reliability/handler_run.h"
#include "tests/support/fatal_report.h"
#include "tests/support/fatal_trap.h"

#include <optional>

#include "shell/core/file_api.h"
#include "shell/core/handlers.h"

namespace reltest {

namespace {

// The reset runs on the system's api so that an installed recorder neither counts its calls nor
// applies a fault to them.
void ResetWithSystemApi() {
  sysio::FileApi* previous = sysio::InstallFileApi(nullptr);
  pak::ResetHandlerState();
  sysio::InstallFileApi(previous);
}

}  // namespace

Outcome RunHandler(const std::function<void()>& handler) {
  Outcome outcome;
  std::optional<paktest::FatalEnd> end;
  {
    paktest::FatalTrap trap;
    end = trap.Run(handler);
  }
  if (end) {
    outcome.ended = true;
    outcome.code = end->code;
    outcome.caption = end->caption;
    outcome.report = end->text;
    // Runs after the trap is gone.
    ResetWithSystemApi();
  }
  return outcome;
}

::testing::AssertionResult IsFatalReport(const Outcome& outcome, int32_t code) {
  if (!outcome.ended) return ::testing::AssertionFailure() << "the handler returned normally";
  const std::string mismatch =
      paktest::FatalReportMismatch(code, paktest::FatalEnd{outcome.code, outcome.caption, outcome.report});
  if (!mismatch.empty()) return ::testing::AssertionFailure() << mismatch;
  return ::testing::AssertionSuccess();
}

uint32_t ReportLocation(const Outcome& outcome) { return paktest::FatalReportLocation(outcome.report); }

Session::Session() { ResetWithSystemApi(); }
Session::~Session() { ResetWithSystemApi(); }

Outcome Session::List(const std::string& archive) {
  window.AnswerOpen(archive);
  return RunHandler([this] { pak::OpenArchive(window); });
}

Outcome Session::Select(int row) {
  window.Select(row);
  return RunHandler([this] { pak::SelectEntry(window); });
}

Outcome Session::Save(const std::string& output) {
  window.AnswerSave(output);
  return RunHandler([this] { pak::SaveEntry(window); });
}

}  // namespace reltest
