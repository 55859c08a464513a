// What the commands that write files share: the progress line, and (from
// output/) the folder as the plan sees it and the errors after which
// nothing more can be written.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/io.h"
#include "pakx/output/folder.h"
#include "pakx/output/temp_file.h"

namespace pakx {

// One progress line on a terminal's standard error, at most ten times a
// second, whichever writer thread gets there.
class Progress {
 public:
  Progress(io::Io& io, bool on, std::size_t entries, uint64_t bytes)
      : io_(io), on_(on), entries_(entries), bytes_(bytes) {
    if (on_) io_.StdHandle(io::StdStream::Error, &err_);
  }
  // The count of entries, when it is known only once the line exists.
  void Entries(std::size_t n) { entries_ = n; }
  void Bytes(uint64_t n) {
    if (!on_) return;
    done_ += n;
    Tick();
  }
  void Entry() {
    if (!on_) return;
    ++entriesDone_;
    Tick();
  }
  void Finish() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!on_ || width_ == 0) return;
    std::string blank(width_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    io::WriteFully(io_, err_, blank.data(), blank.size());
    width_ = 0;
  }

 private:
  void Tick() {
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another thread is drawing
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double done = static_cast<double>(done_.load());
    char line[160];
    std::snprintf(line, sizeof line, "pakx: %zu/%zu entries, %.1f/%.1f MiB, %.1f MiB/s", entriesDone_.load(),
                  entries_, done / 1048576.0, bytes_ / 1048576.0, seconds > 0 ? done / 1048576.0 / seconds : 0.0);
    std::string text = "\r";
    text += line;
    const std::size_t length = text.size() - 1;
    if (length < width_) text += std::string(width_ - length, ' ');
    width_ = std::max(width_, length);
    io::WriteFully(io_, err_, text.data(), text.size());
  }

  io::Io& io_;
  bool on_;
  std::size_t entries_;
  std::atomic<std::size_t> entriesDone_{0};
  uint64_t bytes_;
  std::atomic<uint64_t> done_{0};
  io::Handle err_ = io::kNoHandle;
  std::mutex lock_;
  std::size_t width_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

}  // namespace pakx
