// Not part of the suite (disabled): the measurement bench/window-trim runs.
// Relisting after a long listing with a one-entry archive deletes all rows
// but one; the relisting of one entry over one row is the cost without them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/shell/e2e_actions.h"
#include "tests/support/pak_builder.h"

namespace e2e {
namespace {

using paktest::PakBuilder;

double RelistMs(const App& app, const std::string& path) {
  HWND dialog = OpenDialog(app);
  EXPECT_NE(dialog, nullptr);
  if (!dialog) return 0;
  const auto start = std::chrono::steady_clock::now();
  dialogs::Confirm(app, dialog, path);
  app.Settle();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(Bench, DISABLED_TrimmingLeftoverRows) {
  constexpr int kRows = 3000;
  paktest::TempDir dir;
  PakBuilder many;
  for (int i = 0; i < kRows; ++i) many.Add("track" + std::to_string(i), {});
  const ArchiveFile longer(dir, "many.pak", many.Build());
  const ArchiveFile one(dir, "one.pak", PakBuilder().Add("only", paktest::Pattern(80, 1)).Build());
  App app;
  ASSERT_TRUE(app.started());
  for (int run = 0; run < 3; ++run) {
    OpenArchive(app, longer.path);
    ASSERT_EQ(app.Rows().size(), static_cast<std::size_t>(kRows));
    const double trimmed = RelistMs(app, one.path);
    EXPECT_EQ(app.Rows(), std::vector<std::string>{"only"});
    const double same = RelistMs(app, one.path);
    EXPECT_EQ(app.Rows(), std::vector<std::string>{"only"});
    std::printf("[ bench    ] relist %d rows -> 1: %.0f ms; 1 row -> 1: %.0f ms\n", kRows, trimmed, same);
  }
}

}  // namespace
}  // namespace e2e
