#include "pakx/writer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pakx {
namespace {

constexpr std::size_t kRows = 64, kAt = 20;

// Runs kRows rows on `threads`: every row writes and says "row k", odd rows
// replace what cannot be undone (only once the earlier rows allow it); row
// kAt stops (a full disk), or throws from work() or from report().
struct Pool {
  enum class At { Stop, WorkThrows, ReportThrows };
  std::mutex lock;
  std::vector<std::size_t> reported;
  std::set<std::size_t> wrote, replaced, cancelled;

  PoolRun Run(unsigned threads, At at) {
    const auto work = [&](std::size_t k, unsigned, const EarlierRows& earlier) -> RowDone {
      if (k == kAt && at == At::WorkThrows) throw std::bad_alloc();
      if (k % 2 == 1) {
        if (!earlier(k)) return {};
        std::lock_guard<std::mutex> hold(lock);
        replaced.insert(k);
        return {"row " + std::to_string(k), k == kAt && at == At::Stop, false};
      }
      std::lock_guard<std::mutex> hold(lock);
      wrote.insert(k);
      return {"row " + std::to_string(k), k == kAt && at == At::Stop, true};
    };
    const auto report = [&](std::size_t k, const std::string& m) {
      if (k == kAt && at == At::ReportThrows) throw std::bad_alloc();
      EXPECT_EQ(m, "row " + std::to_string(k));
      reported.push_back(k);
    };
    const auto cancel = [&](std::size_t k) {
      cancelled.insert(k);
      return true;
    };
    return RunRows(kRows, threads, work, report, cancel);
  }
  // Every replacing row up to `last`, none after: what one writer does.
  static std::set<std::size_t> OddUpTo(std::size_t last) {
    std::set<std::size_t> odd;
    for (std::size_t k = 1; k <= last; k += 2) odd.insert(k);
    return odd;
  }
  // The rows after kAt that wrote: exactly these must be undone.
  std::set<std::size_t> WroteAfter() const {
    std::set<std::size_t> after;
    for (const std::size_t k : wrote)
      if (k > kAt) after.insert(k);
    return after;
  }
};

std::vector<std::size_t> RowsUpTo(std::size_t last) {
  std::vector<std::size_t> rows;
  for (std::size_t k = 0; k <= last; ++k) rows.push_back(k);
  return rows;
}

// A stop at row k has the same outcome for any number of threads: rows up to
// k reported in order, every new file after it undone, nothing after it
// replaced.
TEST(WriterPool, AStopUndoesEveryLaterRowForAnyNumberOfThreads) {
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Pool pool;
    const PoolRun run = pool.Run(threads, Pool::At::Stop);
    EXPECT_EQ(run.stoppedAt, kAt);
    EXPECT_FALSE(run.interrupted);
    EXPECT_EQ(pool.reported, RowsUpTo(kAt));
    EXPECT_EQ(pool.cancelled, pool.WroteAfter());
    EXPECT_EQ(pool.replaced, Pool::OddUpTo(kAt));
  }
}

// An exception in any thread, from a row's work or from reporting it, reaches
// the caller as that exception (so main's handler can say "not enough
// memory"), after the rows behind it are undone.
TEST(WriterPool, AnExceptionInAnyThreadStopsAtItsRowAndReachesTheCaller) {
  for (const Pool::At at : {Pool::At::WorkThrows, Pool::At::ReportThrows}) {
    for (const unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(at == Pool::At::WorkThrows ? "work" : "report") + " throws, threads " +
                   std::to_string(threads));
      Pool pool;
      EXPECT_THROW(pool.Run(threads, at), std::bad_alloc);
      EXPECT_EQ(pool.reported, RowsUpTo(kAt - 1));
      EXPECT_EQ(pool.cancelled, pool.WroteAfter());
      // Reporting row kAt fails after it ran; a throwing row never replaces.
      EXPECT_EQ(pool.replaced, Pool::OddUpTo(at == Pool::At::ReportThrows ? kAt : kAt - 1));
    }
  }
}

// A disk of 30 units: 10 rows of 1, one of 15, 40 of 1. A row that does not
// fit stops for want of space; what the later rows hold while it runs must
// not change which rows stay: one writer keeps rows 0 to 15.
TEST(WriterPool, ARowOutOfSpaceGoesAgainAloneSoTheRowsKeptAreThoseOfOneWriter) {
  constexpr std::size_t kSmall = 10, kCount = 51, kCapacity = 30, kBig = 15;
  const auto size = [](std::size_t k) { return k == kSmall ? kBig : std::size_t{1}; };
  for (const unsigned threads : {1u, 2u, 8u}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " + std::to_string(round));
      std::mutex lock;
      std::size_t used = 0;
      std::set<std::size_t> kept;
      std::vector<std::size_t> reported;
      const auto work = [&](std::size_t k, unsigned, const EarlierRows&) -> RowDone {
        // The big row is slow to start, so other writers run ahead of it.
        if (k == kSmall) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> hold(lock);
        if (used + size(k) > kCapacity) return {"no space for " + std::to_string(k), true, false, true};
        used += size(k);
        kept.insert(k);
        return {"", false, true};
      };
      const auto report = [&](std::size_t k, const std::string&) { reported.push_back(k); };
      const auto cancel = [&](std::size_t k) {
        std::lock_guard<std::mutex> hold(lock);
        used -= size(k);
        kept.erase(k);
        return true;
      };
      const PoolRun run = RunRows(kCount, threads, work, report, cancel);
      EXPECT_EQ(run.stoppedAt, 16u);
      EXPECT_EQ(reported, std::vector<std::size_t>{16});
      std::set<std::size_t> one;
      for (std::size_t k = 0; k < 16; ++k) one.insert(k);
      EXPECT_EQ(kept, one);
    }
  }
}

}  // namespace
}  // namespace pakx
