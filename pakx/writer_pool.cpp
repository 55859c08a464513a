#include "pakx/writer_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pakx/interrupt.h"

namespace pakx {

unsigned WorkersFor(unsigned threads, std::size_t count) {
  return static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(count, 1)));
}

PoolRun RunRows(std::size_t count, unsigned threads,
                const std::function<RowDone(std::size_t, unsigned, const EarlierRows&)>& work,
                const std::function<void(std::size_t, const std::string&)>& report,
                const std::function<void(std::size_t)>& cancel) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stopAt{count};
  std::atomic<bool> interrupted{false};
  std::mutex lock;
  std::vector<bool> finished(count, false), wrote(count, false);
  std::map<std::size_t, std::string> pending;  // messages of finished rows not yet reported
  std::size_t reported = 0;
  std::exception_ptr failure;  // the first exception of any row
  std::condition_variable ended;  // a row ended, or the rows stop
  std::size_t endedBefore = 0;    // rows 0 .. endedBefore-1 have all ended
  const EarlierRows earlier = [&](std::size_t k) {
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return endedBefore >= k || stopAt.load() < k; });
    return stopAt.load() >= k;
  };

  // Reports what is complete in row order; under `lock`.
  const auto flush = [&](bool all) {
    for (;;) {
      if (reported >= count || reported > stopAt.load()) break;
      if (!finished[reported]) {
        if (!all) break;
        ++reported;  // never started: nothing to say
        continue;
      }
      auto it = pending.find(reported);
      if (it != pending.end()) {
        report(reported, it->second);
        pending.erase(it);
      }
      ++reported;
    }
  };
  // The first exception of any thread (out of memory, also in report())
  // stops the rows like a full disk at the row it came from; RunRows throws
  // it again once every thread has ended, so it reaches main's handler
  // instead of ending the process from a thread.
  const auto fail = [&](std::size_t k) {
    std::lock_guard<std::mutex> hold(lock);
    if (!failure) failure = std::current_exception();
    if (k < stopAt.load()) stopAt = k;
    ended.notify_all();
  };
  const auto loop = [&](unsigned worker) {
    std::size_t k = 0;
    try {
      for (;;) {
        if (InterruptSignal() != 0) {
          interrupted = true;
          return;
        }
        k = next++;
        if (k >= count || k > stopAt.load()) return;
        RowDone done = work(k, worker, earlier);
        std::lock_guard<std::mutex> hold(lock);
        if (done.stop && k < stopAt.load()) stopAt = k;
        finished[k] = true;
        while (endedBefore < count && finished[endedBefore]) ++endedBefore;
        ended.notify_all();
        if (done.wrote) wrote[k] = true;
        if (!done.message.empty()) pending.emplace(k, std::move(done.message));
        try {
          flush(false);
        } catch (...) {
          // Reporting row `reported` failed: the stop is there, not at k.
          if (!failure) failure = std::current_exception();
          if (reported < stopAt.load()) stopAt = reported;
          ended.notify_all();
          return;
        }
      }
    } catch (...) {
      fail(k);
    }
  };

  const unsigned n = WorkersFor(threads, count);
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(n - 1);
    for (unsigned i = 1; i < n; ++i) helpers.emplace_back(loop, i);
  } catch (...) {
    // No memory or no thread for another writer: the ones there do the work.
  }
  loop(0);
  for (std::thread& t : helpers) t.join();

  try {
    if (!failure) flush(true);
  } catch (...) {
    failure = std::current_exception();
    if (reported < stopAt.load()) stopAt = reported;
  }
  const std::size_t stop = stopAt.load();
  for (std::size_t k = stop + 1; k < count; ++k)
    if (wrote[k]) cancel(k);
  if (failure) std::rethrow_exception(failure);
  return {stop, interrupted.load() && next.load() < count};
}

}  // namespace pakx
