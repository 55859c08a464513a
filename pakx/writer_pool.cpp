#include "pakx/libpak_names.h"  // libpak's names, unqualified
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

namespace {

using Work = std::function<RowDone(std::size_t, unsigned, const EarlierRows&)>;
using Report = std::function<void(std::size_t, const std::string&)>;
using Cancel = std::function<bool(std::size_t)>;

// One run of the rows. Its phases: start the writers (Start), each takes
// rows in order and ends them (TakeRows, EndRow, ReportInOrder); a row that
// ran out of space while later rows ran goes again alone (RetryAlone) and
// the writers start again after it; then the run ends (Finish): the rest
// reported, the rows after the stop undone. Every way a row stops the run
// goes through StopAt.
class Pool {
 public:
  Pool(std::size_t count, const Work& work, const Report& report, const Cancel& cancel)
      : count_(count), work_(work), report_(report), cancel_(cancel), stopAt_(count),
        finished_(count, false), wrote_(count, false) {}

  PoolRun Run(unsigned threads) {
    do {
      std::vector<std::thread> helpers = Start(WorkersFor(threads, count_ - next_.load()));
      TakeRows(0);
      for (std::thread& t : helpers) t.join();
    } while (RetryAlone());
    return Finish();
  }

 private:
  // Threads 1 .. n-1; this thread is writer 0.
  std::vector<std::thread> Start(unsigned n) {
    std::vector<std::thread> helpers;
    try {
      helpers.reserve(n - 1);
      for (unsigned i = 1; i < n; ++i) helpers.emplace_back(&Pool::TakeRows, this, i);
    } catch (...) {
      // No memory or no thread for another writer: the ones there do the work.
    }
    return helpers;
  }

  // One writer: rows in order until none is left, the run stops or an
  // interrupt comes. An exception (out of memory, also in report()) stops
  // the run at its row like a full disk; Finish throws it again once every
  // thread has ended, so it reaches main's handler instead of ending the
  // process from a thread.
  void TakeRows(unsigned worker) {
    std::size_t k = 0;
    try {
      for (;;) {
        if (InterruptSignal() != 0) {
          interrupted_ = true;
          return;
        }
        k = next_++;
        if (k >= count_ || k > stopAt_.load()) return;
        for (std::size_t seen = begun_.load(); seen <= k && !begun_.compare_exchange_weak(seen, k + 1);) {
        }
        if (!EndRow(k, work_(k, worker, earlier_))) return;
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock_);
      StopAt(k, std::current_exception());
    }
  }

  // Records row k's end and reports what is complete; false when reporting
  // failed (the run stops there).
  bool EndRow(std::size_t k, RowDone done) {
    std::lock_guard<std::mutex> hold(lock_);
    if (done.stop) StopAt(k, nullptr);
    if (done.stop && done.forSpace && stopAt_.load() == k) {
      // Not ended yet: said, or tried again alone, once the writers stop.
      spaceStop_ = k;
      spaceMessage_ = std::move(done.message);
      return true;
    }
    finished_[k] = true;
    while (endedBefore_ < count_ && finished_[endedBefore_]) ++endedBefore_;
    ended_.notify_all();
    if (done.wrote) wrote_[k] = true;
    if (!done.message.empty()) pending_.emplace(k, std::move(done.message));
    return ReportInOrder(false);
  }

  // EarlierRows: waits until rows 0 .. k-1 have ended or the run stopped
  // before k.
  bool WaitForEarlier(std::size_t k) {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [&] { return endedBefore_ >= k || stopAt_.load() < k; });
    return stopAt_.load() >= k;
  }

  // Reports the messages of ended rows in row order, up to the first row
  // still running (all: rows never started have nothing to say); under
  // lock_. A failing report stops the run at the row being reported.
  bool ReportInOrder(bool all) {
    try {
      for (; reported_ < count_ && reported_ <= stopAt_.load(); ++reported_) {
        if (!finished_[reported_]) {
          if (all) continue;
          break;
        }
        auto it = pending_.find(reported_);
        if (it == pending_.end()) continue;
        report_(reported_, it->second);
        pending_.erase(it);
      }
      return true;
    } catch (...) {
      StopAt(reported_, std::current_exception());
      return false;
    }
  }

  // No row after `row` may stay: record the first exception, lower the stop
  // point, wake the writers waiting for earlier rows. Under lock_.
  void StopAt(std::size_t row, std::exception_ptr error) {
    if (error && !failure_) failure_ = std::move(error);
    if (row < stopAt_.load()) stopAt_ = row;
    ended_.notify_all();
  }

  // After the writers stopped: when the stop is a row that ran out of space
  // while later rows had begun, undoes the later rows and runs it again
  // alone; true when the writers go on after it. Else ends the row as it
  // ended.
  bool RetryAlone() {
    const std::size_t k = stopAt_.load();
    if (k >= count_ || spaceStop_ != k) return false;
    spaceStop_ = count_;
    if (!failure_ && !interrupted_.load() && begun_.load() > k + 1 && CancelAfter(k)) {
      for (std::size_t j = k + 1; j < count_; ++j) finished_[j] = false;
      pending_.erase(pending_.upper_bound(k), pending_.end());
      stopAt_ = count_;
      next_ = begun_ = k + 1;
      try {
        RowDone done = work_(k, 0, earlier_);
        done.forSpace = false;  // nothing else holds space now: a stop is final
        return EndRow(k, std::move(done)) && stopAt_.load() > k && next_.load() < count_;
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        StopAt(k, std::current_exception());
        return false;
      }
    }
    finished_[k] = true;
    if (!spaceMessage_.empty()) pending_.emplace(k, std::move(spaceMessage_));
    return false;
  }

  // Cancels the rows after `stop` that wrote; false when a file stays.
  bool CancelAfter(std::size_t stop) {
    bool all = true;
    for (std::size_t k = stop + 1; k < count_; ++k) {
      if (!wrote_[k]) continue;
      wrote_[k] = false;
      if (!cancel_(k)) all = false;
    }
    return all;
  }

  PoolRun Finish() {
    if (!failure_) {
      std::lock_guard<std::mutex> hold(lock_);
      ReportInOrder(true);
    }
    const std::size_t stop = stopAt_.load();
    CancelAfter(stop);
    if (failure_) std::rethrow_exception(failure_);
    return {stop, interrupted_.load() && next_.load() < count_};
  }

  const std::size_t count_;
  const Work& work_;
  const Report& report_;
  const Cancel& cancel_;
  const EarlierRows earlier_ = [this](std::size_t k) { return WaitForEarlier(k); };

  std::atomic<std::size_t> next_{0};  // the next row to hand out
  std::atomic<std::size_t> stopAt_;   // the row that stopped the run, or count_
  std::atomic<std::size_t> begun_{0};  // rows before it may have begun
  std::atomic<bool> interrupted_{false};

  std::mutex lock_;  // guards everything below
  std::vector<bool> finished_, wrote_;
  std::map<std::size_t, std::string> pending_;  // messages of ended rows not yet reported
  std::size_t reported_ = 0;                    // rows before it are reported
  std::size_t endedBefore_ = 0;                 // rows 0 .. endedBefore_-1 have all ended
  std::condition_variable ended_;               // a row ended, or the run stopped
  std::exception_ptr failure_;                  // the first exception of any row
  std::size_t spaceStop_ = count_;              // the stop, when it is a row out of space
  std::string spaceMessage_;                    // what that row said
};

}  // namespace

PoolRun RunRows(std::size_t count, unsigned threads, const Work& work, const Report& report, const Cancel& cancel) {
  return Pool(count, work, report, cancel).Run(threads);
}

}  // namespace pakx
