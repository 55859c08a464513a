// Every system call of every handler, made to fail or to come back short,
// one at a time. Each run must end exactly as the record file's rules say:
// a failing call ends the program with that call's code, a short record
// read with 100, a short write with 101, while a short chunk read only ends
// the copy. Nothing may be called after the failing call, the archive must
// be unchanged and the output must hold exactly what was written before.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "shell/core/handlers.h"
#include "tests/reliability/handler_run.h"
#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

using paktest::Bytes;
using paktest::Call;
using paktest::CallName;
using paktest::CallRecord;
using paktest::EntrySpec;
using paktest::Fault;
using paktest::FaultFileApi;
using paktest::Pattern;
using paktest::ScopedFileApi;

// Rows: 0 one chunk, 1 three chunks, 2 derived size of exactly one chunk,
// 3 empty, 4 negative stored size.
Bytes SweepArchive() {
  EntrySpec derived;
  derived.name = "gap.wav";
  derived.data = Pattern(1024, 3);
  derived.storedSize = 0;
  EntrySpec negative;
  negative.name = "bad.ogg";
  negative.storedSize = -5;
  return paktest::PakBuilder()
      .Add("intro.ogg", Pattern(700, 1))
      .Add("theme.ogg", Pattern(2500, 2))
      .Add(derived)
      .Add("empty.ogg", {})
      .Add(negative)
      .Build();
}

Bytes WrongSignatureArchive() {
  return paktest::PakBuilder().Add("intro.ogg", Pattern(10)).Signature(0x204B4150).Build();
}

enum class Op { List, Select, Save };

struct SweepCase {
  const char* name;
  Bytes (*archive)();
  Op op;
  int row;  // Select and Save: the row selected first
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kCases[] = {
    {"ListArchive", SweepArchive, Op::List, 0},
    {"ListWrongSignature", WrongSignatureArchive, Op::List, 0},
    {"SelectStoredSize", SweepArchive, Op::Select, 0},
    {"SelectDerivedSize", SweepArchive, Op::Select, 2},
    {"SaveOneChunk", SweepArchive, Op::Save, 0},
    {"SaveThreeChunks", SweepArchive, Op::Save, 1},
    {"SaveExactChunk", SweepArchive, Op::Save, 2},
    {"SaveEmptyEntry", SweepArchive, Op::Save, 3},
    {"SaveNegativeSize", SweepArchive, Op::Save, 4},
};

// Codes a call of each kind may fail with, among them four-digit ones that
// fill the blank after "error" in the report.
std::vector<uint32_t> ErrorsFor(Call call) {
  switch (call) {
    case Call::OpenExisting: return {sysio::kFileNotFound, sysio::kPathNotFound, sysio::kAccessDenied, sysio::kSharingViolation};
    case Call::CreateOrEmpty: return {sysio::kPathNotFound, sysio::kAccessDenied, sysio::kWriteProtect, sysio::kSharingViolation};
    case Call::Seek: return {sysio::kNegativeSeek, sysio::kInvalidHandle};
    case Call::Read: return {sysio::kInvalidHandle, sysio::kGenFailure, sysio::kIoDevice};
    case Call::Write: return {sysio::kDiskFull, sysio::kWriteProtect, sysio::kIoDevice};
    case Call::Close: return {sysio::kInvalidHandle, sysio::kIoDevice};
    case Call::StandardHandle: return {sysio::kInvalidHandle};
    case Call::IsSameFile: return {};
  }
  return {};
}

// Byte counts a short Read or Write moves instead of the full one.
std::vector<uint32_t> ShortCounts(const CallRecord& clean) {
  if ((clean.call != Call::Read && clean.call != Call::Write) || clean.done == 0) return {};
  std::set<uint32_t> counts = {0, clean.done / 2, clean.done - 1};
  return {counts.begin(), counts.end()};
}

struct Totals {
  std::size_t calls = 0, faultable = 0, runs = 0;
};
Totals grandTotal;

class SweepTotals : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "[ sweep    ] handlers in total: " << grandTotal.calls << " calls swept ("
              << grandTotal.faultable << " faultable), " << grandTotal.runs << " fault runs\n";
  }
};
const auto* const kTotals = ::testing::AddGlobalTestEnvironment(new SweepTotals);

class HandlerFaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    archiveBytes = GetParam().archive();
    paktest::WriteFile(archive, archiveBytes);
  }

  // A fresh start that has listed the archive and, for a save, selected
  // the row, then `op` under `api`.
  Outcome Run(Session& s, sysio::FileApi& api) {
    paktest::WriteFile(output, kStale);
    const SweepCase& c = GetParam();
    if (c.op != Op::List) {
      if (s.List(archive).ended) ADD_FAILURE() << "setup listing ended";
    }
    if (c.op == Op::Save) {
      if (s.Select(c.row).ended) ADD_FAILURE() << "setup lookup ended";
    }
    ScopedFileApi installed(api);
    switch (c.op) {
      case Op::List: return s.List(archive);
      case Op::Select: return s.Select(c.row);
      case Op::Save: return s.Save(output);
    }
    return {};
  }

  const Bytes kStale = Bytes{'s', 't', 'a', 'l', 'e'};
  paktest::TempDir dir;
  const std::string archive = dir.File("02");
  const std::string output = dir.File("out.ogg");
  Bytes archiveBytes;
};

TEST_P(HandlerFaultSweep, EveryCallFailingOrShortEndsAsDefined) {
  const SweepCase& c = GetParam();

  // The run without faults gives the calls to sweep and the full result.
  FaultFileApi recorder;
  std::vector<std::string> cleanRows, cleanMessages;
  std::string cleanSizeText;
  Bytes cleanOutput;
  {
    Session s;
    const Outcome clean = Run(s, recorder);
    ASSERT_FALSE(clean.ended) << clean.report;
    cleanRows = s.window.rows;
    cleanMessages = s.window.messages;
    cleanSizeText = s.window.fileSizeText;
    cleanOutput = paktest::ReadFile(output);
  }
  const std::vector<CallRecord> calls = recorder.calls();
  ASSERT_FALSE(calls.empty());

  Totals t;
  t.calls = calls.size();
  std::vector<std::optional<uint32_t>> locations(calls.size());
  std::size_t createAt = calls.size(), writtenBefore = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const CallRecord& call = calls[i];
    if (call.call == Call::CreateOrEmpty) createAt = i;
    SCOPED_TRACE(std::string("call ") + std::to_string(i) + " " + CallName(call.call));

    std::vector<Fault> faults;
    for (uint32_t e : ErrorsFor(call.call)) faults.push_back(Fault::FailAt(i, e));
    for (uint32_t n : ShortCounts(call)) faults.push_back(Fault::ShortAt(i, n));
    if (!faults.empty()) ++t.faultable;

    for (const Fault& fault : faults) {
      SCOPED_TRACE(fault.kind == Fault::Kind::Fail
                       ? "fails with " + std::to_string(fault.error)
                       : "moves " + std::to_string(fault.transferred) + " of " + std::to_string(call.size));
      ++t.runs;
      FaultFileApi api(fault);
      Session s;
      const Outcome got = Run(s, api);

      // A short chunk read of the copy is no failure: the copy stops there.
      const bool chunkRead = c.op == Op::Save && call.call == Call::Read;
      const bool shortEndsCopy = fault.kind == Fault::Kind::Short && chunkRead;
      int32_t code = static_cast<int32_t>(fault.error);
      if (fault.kind == Fault::Kind::Short) code = call.call == Call::Write ? 101 : 100;

      // What the output holds: untouched before it is created, then the
      // entry's bytes that writes handed over.
      std::size_t kept = writtenBefore;
      if (fault.kind == Fault::Kind::Short && call.call == Call::Write) kept += fault.transferred;
      if (shortEndsCopy) kept += std::min<std::size_t>(fault.transferred, cleanOutput.size() - writtenBefore);
      const Bytes expectedOutput =
          c.op != Op::Save || i <= createAt ? kStale
                                            : Bytes(cleanOutput.begin(), cleanOutput.begin() + static_cast<std::ptrdiff_t>(kept));

      if (shortEndsCopy) {
        EXPECT_FALSE(got.ended) << got.report;
      } else {
        EXPECT_TRUE(IsFatalReport(got, code));
        EXPECT_EQ(api.calls().size(), i + 1) << "calls made after the failing one";
        if (got.ended && got.code == code) {
          const uint32_t at = ReportLocation(got);
          if (!locations[i]) locations[i] = at;
          EXPECT_EQ(*locations[i], at) << "one call site, one location";
        }
      }
      if (c.op == Op::List) {
        EXPECT_EQ(s.window.fileSizeText, "Current file size 0");
      }
      if (!got.ended) {
        EXPECT_EQ(s.window.rows, cleanRows);
        EXPECT_EQ(s.window.messages, cleanMessages);
        EXPECT_EQ(s.window.fileSizeText, cleanSizeText);
      }
      EXPECT_EQ(paktest::ReadFile(output), expectedOutput);
      EXPECT_EQ(paktest::ReadFile(archive), archiveBytes) << "the archive changed";
    }
    if (call.call == Call::Write) writtenBefore += call.done;
  }

  // Neighbouring calls are checked at different places in the handler.
  std::optional<uint32_t> previous;
  for (const auto& at : locations) {
    if (!at) continue;
    if (previous) {
      EXPECT_NE(*previous, *at) << "two neighbouring calls report one location";
    }
    previous = at;
  }

  grandTotal.calls += t.calls;
  grandTotal.faultable += t.faultable;
  grandTotal.runs += t.runs;
  RecordProperty("calls_swept", static_cast<int>(t.calls));
  RecordProperty("fault_runs", static_cast<int>(t.runs));
  std::cout << "[ sweep    ] " << c.name << ": " << t.calls << " calls (" << t.faultable
            << " faultable), " << t.runs << " fault runs\n";
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerFaultSweep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reltest
