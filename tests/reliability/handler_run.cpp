#include "tests/reliability/handler_run.h"

#include <optional>

#include "archive/file_api.h"
#include "archive/handlers.h"
#include "tests/support/fatal_trap.h"

namespace reltest {

namespace {

void ResetWithSystemApi() {
  sysio::FileApi* previous = sysio::InstallFileApi(nullptr);
  pak::ResetHandlerState();
  sysio::InstallFileApi(previous);
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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
    ResetWithSystemApi();
  }
  return outcome;
}

::testing::AssertionResult IsFatalReport(const Outcome& outcome, int32_t code) {
  if (!outcome.ended) return ::testing::AssertionFailure() << "the handler returned normally";
  if (outcome.code != code) {
    return ::testing::AssertionFailure() << "exit code " << outcome.code << ", expected " << code
                                         << " (report \"" << outcome.report << "\")";
  }
  if (outcome.caption != "Error") {
    return ::testing::AssertionFailure() << "caption \"" << outcome.caption << "\"";
  }
  // The code part is the template with the code written in, independent of
  // the location; the location is eight digits.
  std::string expected = "Runtime error     at ";
  std::string digits = std::to_string(static_cast<uint32_t>(code));
  for (std::size_t i = 0; i < digits.size(); ++i) expected[16 - i] = digits[digits.size() - 1 - i];
  const std::string& r = outcome.report;
  bool hex = r.size() == 29;
  for (std::size_t i = 21; hex && i < 29; ++i) hex = IsUpperHex(r[i]);
  if (r.compare(0, 21, expected) != 0 || !hex) {
    return ::testing::AssertionFailure() << "report \"" << r << "\", expected \"" << expected
                                         << "XXXXXXXX\"";
  }
  return ::testing::AssertionSuccess();
}

uint32_t ReportLocation(const Outcome& outcome) {
  return static_cast<uint32_t>(std::stoul(outcome.report.substr(21), nullptr, 16));
}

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
