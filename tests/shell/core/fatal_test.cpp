// The fatal I/O error: the report text, the check after every operation,
// the order of the fatal end, and the real process end.
#include "shell/core/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "shell/core/file_api.h"
#include "shell/core/record_file.h"
#include "tests/support/fatal_report.h"
#include "tests/support/fatal_trap.h"

namespace {

struct TextRow {
  int32_t code;
  uint32_t location;
  const char* text;
};

class RuntimeErrorText : public testing::TestWithParam<TextRow> {};

TEST_P(RuntimeErrorText, FillsTheTemplateFromTheRight) {
  const std::string text = pak::RuntimeErrorText(GetParam().code, GetParam().location);
  EXPECT_EQ(text, GetParam().text);
  EXPECT_EQ(text.size(), 29u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimeErrorText,
    testing::Values(TextRow{2, 0x80ED, "Runtime error   2 at 000080ED"},
                    TextRow{0, 0, "Runtime error   0 at 00000000"},
                    TextRow{32, 0x10, "Runtime error  32 at 00000010"},
                    TextRow{100, 0xABCDEF01, "Runtime error 100 at ABCDEF01"},
                    TextRow{1224, 0x1000, "Runtime error1224 at 00001000"},  // no blank left
                    TextRow{12345, 0xFFFFFFFF, "Runtime erro12345 at FFFFFFFF"},
                    TextRow{-1, 1, "Runtime4294967295 at 00000001"}));  // taken unsigned

std::vector<std::string> events;

void LogReport(const char* caption, const char* text) {
  events.push_back(std::string("report ") + caption + ": " + text);
}
void LogExit(int32_t code) {
  events.push_back("exit " + std::to_string(code));
  throw paktest::FatalEnd{code, {}, {}};
}
void FinalizerA() { events.push_back("A"); }
void FinalizerB() { events.push_back("B"); }
void FinalizerAddingOne() {
  events.push_back("adds");
  pak::AddFinalizer(FinalizerA);
}

class FatalEndTest : public testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    pak::PendingIoError() = 0;
    previousReporter = pak::InstallFatalReporter(LogReport);
    previousTerminator = pak::InstallProcessTerminator(LogExit);
  }
  void TearDown() override {
    pak::InstallFatalReporter(previousReporter);
    pak::InstallProcessTerminator(previousTerminator);
    pak::RunFinalizers();
    pak::PendingIoError() = 0;
  }
  pak::FatalReporter previousReporter;
  pak::ProcessTerminator previousTerminator;
};

TEST_F(FatalEndTest, CheckIoReturnsWhenNothingFailed) {
  pak::CheckIo();
  EXPECT_TRUE(events.empty());
}

TEST_F(FatalEndTest, ReportsThenFinalizesNewestFirstThenExitsWithTheCode) {
  pak::AddFinalizer(FinalizerA);
  pak::AddFinalizer(FinalizerB);
  EXPECT_THROW(pak::FatalRuntimeError(32, 0x80ED), paktest::FatalEnd);
  EXPECT_EQ(events, (std::vector<std::string>{"report Error: Runtime error  32 at 000080ED", "B",
                                              "A", "exit 32"}));
  // Each finalizer runs once.
  events.clear();
  pak::RunFinalizers();
  EXPECT_TRUE(events.empty());
}

TEST_F(FatalEndTest, KeepsTheCodeAsTheProgramsExitCode) {
  EXPECT_THROW(pak::FatalRuntimeError(5, 0x10), paktest::FatalEnd);
  EXPECT_EQ(pak::ExitCode(), 5);
}

// A failure while the report is up (the window paints under it, and that
// may run out of memory) ends at once with the first code, no second box.
void ReportAndFailAgain(const char* caption, const char* text) {
  LogReport(caption, text);
  pak::FatalRuntimeError(pak::kOutOfMemory, 0);
}

TEST_F(FatalEndTest, FailureDuringTheReportEndsWithTheFirstCode) {
  pak::InstallFatalReporter(ReportAndFailAgain);
  pak::AddFinalizer(FinalizerA);
  EXPECT_THROW(pak::FatalRuntimeError(2, 0x5842), paktest::FatalEnd);
  EXPECT_EQ(events, (std::vector<std::string>{"report Error: Runtime error   2 at 00005842", "A", "exit 2"}));
  EXPECT_EQ(pak::ExitCode(), 2);
  // The next fatal end reports again.
  events.clear();
  pak::InstallFatalReporter(LogReport);
  EXPECT_THROW(pak::FatalRuntimeError(100, 0x10), paktest::FatalEnd);
  EXPECT_EQ(events, (std::vector<std::string>{"report Error: Runtime error 100 at 00000010", "exit 100"}));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GME_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GME_ASAN 1
#endif

struct MemoryRoute {
  const char* name;
  void (*fail)();
};

const MemoryRoute kMemoryRoutes[] = {
    // What operator new does when the system has no memory for it.
    {"the handler operator new calls", [] { std::get_new_handler()(); }},
    // A size no allocator can serve: refused at once, nothing exhausted.
    {"a failing operator new", [] {
#ifdef GME_ASAN
       GTEST_SKIP() << "AddressSanitizer's operator new does not call the new handler";
#else
       volatile std::size_t size = std::numeric_limits<std::size_t>::max() / 2;
       ::operator delete(::operator new(size));
#endif
     }},
};

TEST_F(FatalEndTest, RunningOutOfMemoryEndsWith203) {
  const std::new_handler previous = std::get_new_handler();
  pak::InstallOutOfMemoryHandler();
  for (const MemoryRoute& r : kMemoryRoutes) {
    SCOPED_TRACE(r.name);
    events.clear();
    try {
      r.fail();
    } catch (const paktest::FatalEnd&) {
    }
    if (IsSkipped()) break;
    EXPECT_EQ(events, (std::vector<std::string>{"report Error: Runtime error 203 at 00000000", "exit 203"}));
  }
  std::set_new_handler(previous);
}

TEST_F(FatalEndTest, FinalizerAddedDuringFinalizationRunsToo) {
  pak::AddFinalizer(FinalizerAddingOne);
  pak::RunFinalizers();
  EXPECT_EQ(events, (std::vector<std::string>{"adds", "A"}));
}

// Two call sites of their own; the location must point into each.
__attribute__((noinline)) void FailAtSiteOne(int32_t code) {
  pak::PendingIoError() = code;
  pak::CheckIo();
  std::puts("site one continued");  // keeps the call from being a tail call
}
__attribute__((noinline)) void FailAtSiteTwo(int32_t code) {
  pak::PendingIoError() = code;
  pak::CheckIo();
  std::puts("site two continued");
}

uint32_t ReportedLocation(void (*site)(int32_t), int32_t code) {
  paktest::FatalTrap trap;
  const auto end = trap.Run([&] { site(code); });
  pak::PendingIoError() = 0;
  if (!end) return 0;
  const std::string mismatch = paktest::FatalReportMismatch(code, *end);
  EXPECT_EQ(mismatch, "");
  return mismatch.empty() ? paktest::FatalReportLocation(end->text) : 0;
}

TEST(CheckIoLocation, IsTheCallSiteAsAnOffsetIntoTheImage) {
  for (auto site : {FailAtSiteOne, FailAtSiteTwo}) {
    const uint32_t location = ReportedLocation(site, 5);
    const auto start = static_cast<uint32_t>(sysio::ImageOffsetOf(reinterpret_cast<const void*>(site)));
    EXPECT_GT(location, start);
    EXPECT_LT(location - start, 512u) << "location " << location << " start " << start;
  }
  EXPECT_NE(ReportedLocation(FailAtSiteOne, 5), ReportedLocation(FailAtSiteTwo, 5));
}

std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

// The real end: the default reporter writes the report to standard error
// and the process exits with the code. The child is a fresh process, loaded
// wherever the system puts it, and reports the same location.
TEST(FatalEndDeathTest, ExitsWithTheCodeAndTheSameLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string at = Hex8(ReportedLocation(FailAtSiteOne, 2));
  EXPECT_EXIT(FailAtSiteOne(2), testing::ExitedWithCode(2), "Error: Runtime error   2 at " + at);
  EXPECT_EXIT(FailAtSiteOne(100), testing::ExitedWithCode(100), "Error: Runtime error 100 at " + at);
}

}  // namespace
