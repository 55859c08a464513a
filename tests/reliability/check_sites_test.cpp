// Each check in the handlers names its own call site: the location in the
// report must tell every failing call apart. An optimiser that folds two
// identical close-and-check tails into one makes two checks report the same
// place. Every check is reached by failing one named call, and every call of
// every handler run is failed in turn to find checks the table misses.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/reliability/handler_run.h"
#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

using paktest::Bytes;
using paktest::Call;
using paktest::EntrySpec;
using paktest::Fault;
using paktest::FaultFileApi;
using paktest::Pattern;
using paktest::ScopedFileApi;

// Row 0: a stored size; row 1: size 0, derived from the next entry's offset.
Bytes TwoEntries() {
  return paktest::PakBuilder()
      .Add("intro.ogg", Pattern(20, 1))
      .Add(EntrySpec{"gap.wav", Pattern(30, 2), {}, 0, {}})
      .Add("end.ogg", Pattern(5, 3))
      .Build();
}

Bytes WrongSignature() {
  return paktest::PakBuilder().Add("intro.ogg", Pattern(10)).Signature(0x204B4150).Build();
}

enum class Run { List, ListRefused, Select, Save, SaveOverArchive };

// A handler run: what to open, which row, which handler.
struct Scenario {
  Run run;
  int row;
};

struct Site {
  const char* name;
  Scenario scenario;
  Call call;
  int nth;  // the nth call of this kind in the run, from 1
};

const Site kSites[] = {
    {"list: open for the header", {Run::List, 0}, Call::OpenExisting, 1},
    {"list: read the header", {Run::List, 0}, Call::Read, 1},
    {"list: close after the header", {Run::List, 0}, Call::Close, 1},
    {"list: close a file without the signature", {Run::ListRefused, 0}, Call::Close, 1},
    {"list: open for the directory", {Run::List, 0}, Call::OpenExisting, 2},
    {"list: seek to the first entry", {Run::List, 0}, Call::Seek, 1},
    {"list: read an entry", {Run::List, 0}, Call::Read, 2},
    {"list: seek to the next entry", {Run::List, 0}, Call::Seek, 2},
    {"list: close the directory", {Run::List, 0}, Call::Close, 2},
    {"select: open", {Run::Select, 0}, Call::OpenExisting, 1},
    {"select: seek to the offset", {Run::Select, 0}, Call::Seek, 1},
    {"select: read the offset", {Run::Select, 0}, Call::Read, 1},
    {"select: seek to the stored size", {Run::Select, 0}, Call::Seek, 2},
    {"select: read the stored size", {Run::Select, 0}, Call::Read, 2},
    {"select: seek to the next offset", {Run::Select, 1}, Call::Seek, 3},
    {"select: read the next offset", {Run::Select, 1}, Call::Read, 3},
    {"select: close", {Run::Select, 0}, Call::Close, 1},
    {"save: open the archive", {Run::Save, 0}, Call::OpenExisting, 1},
    {"save: close the archive when saving over it", {Run::SaveOverArchive, 0}, Call::Close, 1},
    {"save: create the output", {Run::Save, 0}, Call::CreateOrEmpty, 1},
    {"save: seek to the entry", {Run::Save, 0}, Call::Seek, 1},
    {"save: read a chunk", {Run::Save, 0}, Call::Read, 1},
    {"save: write a chunk", {Run::Save, 0}, Call::Write, 1},
    {"save: seek past the chunk", {Run::Save, 0}, Call::Seek, 2},
    {"save: close the archive", {Run::Save, 0}, Call::Close, 1},
    {"save: close the output", {Run::Save, 0}, Call::Close, 2},
};

// Every handler run there is, for the sweep over all calls.
const Scenario kScenarios[] = {
    {Run::List, 0}, {Run::ListRefused, 0}, {Run::Select, 0}, {Run::Select, 1},
    {Run::Select, 2}, {Run::Save, 0}, {Run::Save, 1}, {Run::SaveOverArchive, 0},
};

class CheckSites : public ::testing::Test {
 protected:
  // A fresh start prepared for the scenario, then its handler under `api`.
  Outcome Play(const Scenario& s, sysio::FileApi& api) {
    Session session;
    const std::string& archive = s.run == Run::ListRefused ? refused : good;
    if (s.run == Run::Select || s.run == Run::Save || s.run == Run::SaveOverArchive) {
      if (session.List(archive).ended) ADD_FAILURE() << "setup listing ended";
    }
    if (s.run == Run::Save || s.run == Run::SaveOverArchive) {
      if (session.Select(s.row).ended) ADD_FAILURE() << "setup lookup ended";
    }
    ScopedFileApi installed(api);
    switch (s.run) {
      case Run::List:
      case Run::ListRefused: return session.List(archive);
      case Run::Select: return session.Select(s.row);
      case Run::Save: return session.Save(output);
      case Run::SaveOverArchive: return session.Save(archive);
    }
    return {};
  }

  std::vector<paktest::CallRecord> CleanCalls(const Scenario& s) {
    FaultFileApi recorder;
    const Outcome clean = Play(s, recorder);
    EXPECT_FALSE(clean.ended) << clean.report;
    return recorder.calls();
  }

  // The location reported when call `at` of the run fails; nullopt (and a
  // failure) when the run does not end with that call's code.
  std::optional<uint32_t> LocationWhenFailing(const Scenario& s, std::size_t at) {
    FaultFileApi api(Fault::FailAt(at, sysio::kInvalidHandle));
    const Outcome got = Play(s, api);
    EXPECT_TRUE(IsFatalReport(got, sysio::kInvalidHandle));
    if (!got.ended || got.code != static_cast<int32_t>(sysio::kInvalidHandle)) return std::nullopt;
    return ReportLocation(got);
  }

  paktest::TempDir dir;
  const std::string good = dir.File("02");
  const std::string refused = dir.File("refused");
  const std::string output = dir.File("out.ogg");

  void SetUp() override {
    paktest::WriteFile(good, TwoEntries());
    paktest::WriteFile(refused, WrongSignature());
  }
};

TEST_F(CheckSites, EveryCheckReportsALocationOfItsOwn) {
  std::map<uint32_t, std::string> siteAt;
  for (const Site& site : kSites) {
    SCOPED_TRACE(site.name);
    const std::vector<paktest::CallRecord> calls = CleanCalls(site.scenario);
    std::optional<std::size_t> at;
    for (std::size_t i = 0, seen = 0; i < calls.size() && !at; ++i) {
      if (calls[i].call == site.call && ++seen == static_cast<std::size_t>(site.nth)) at = i;
    }
    ASSERT_TRUE(at) << "the run makes no " << site.nth << ". " << paktest::CallName(site.call);
    const std::optional<uint32_t> location = LocationWhenFailing(site.scenario, *at);
    if (!location) continue;
    const auto [known, fresh] = siteAt.emplace(*location, site.name);
    EXPECT_TRUE(fresh) << "\"" << site.name << "\" and \"" << known->second << "\" both report "
                       << std::hex << *location;
  }

  // Failing any call of any run reports one of those locations: no check
  // is missing from the table, and every pass of a loop reports its site.
  std::set<uint32_t> found;
  for (const Scenario& s : kScenarios) {
    const std::vector<paktest::CallRecord> calls = CleanCalls(s);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].call == Call::IsSameFile) continue;  // answers, cannot fail
      SCOPED_TRACE("call " + std::to_string(i) + " " + paktest::CallName(calls[i].call));
      const std::optional<uint32_t> location = LocationWhenFailing(s, i);
      if (!location) continue;
      found.insert(*location);
      EXPECT_TRUE(siteAt.count(*location)) << "a check not in the table reports " << std::hex << *location;
    }
  }
  EXPECT_EQ(found.size(), siteAt.size()) << "a site of the table is never reached by the runs";
}

}  // namespace
}  // namespace reltest
