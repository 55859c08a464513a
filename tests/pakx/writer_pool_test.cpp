#include "pakx/writer_pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace pakx {
namespace {

// A row that throws (out of memory in any writer thread) reaches the caller
// as that exception, after the rows behind it are undone and the rows before
// it reported in order, whatever the number of threads.
TEST(WriterPool, AnExceptionInAnyThreadStopsAtItsRowAndReachesTheCaller) {
  constexpr std::size_t kRows = 64, kThrows = 20;
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::mutex lock;
    std::vector<std::size_t> reported;
    std::set<std::size_t> wrote, cancelled;
    const auto work = [&](std::size_t k, unsigned) -> RowDone {
      if (k == kThrows) throw std::bad_alloc();
      std::lock_guard<std::mutex> hold(lock);
      wrote.insert(k);
      return {"row " + std::to_string(k), false, true};
    };
    const auto report = [&](std::size_t k, const std::string& m) {
      EXPECT_EQ(m, "row " + std::to_string(k));
      reported.push_back(k);
    };
    const auto cancel = [&](std::size_t k) { cancelled.insert(k); };
    EXPECT_THROW(RunRows(kRows, threads, work, report, cancel), std::bad_alloc);
    std::vector<std::size_t> before(kThrows);
    for (std::size_t k = 0; k < kThrows; ++k) before[k] = k;
    EXPECT_EQ(reported, before);
    std::set<std::size_t> after;
    for (const std::size_t k : wrote)
      if (k > kThrows) after.insert(k);
    EXPECT_EQ(cancelled, after);
  }
}

}  // namespace
}  // namespace pakx
