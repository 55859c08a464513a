// What extract and soundtrack share of writing into an output folder: the
// folder as the plan sees it, the progress line, and the errors after which
// nothing more can be written.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "libpak/extract_plan.h"
#include "pakx/archive_file.h"
#include "pakx/atomic_file.h"
#include "pakx/io.h"

namespace pakx {

// One progress line on a terminal's standard error, at most ten times a
// second, whichever writer thread gets there.
class Progress {
 public:
  Progress(io::Io& io, bool on, std::size_t entries, uint64_t bytes)
      : io_(io), on_(on), entries_(entries), bytes_(bytes) {
    if (on_) io_.StdHandle(io::StdStream::Error, &err_);
  }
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

// Output errors for want of space: with several writers, maybe only the
// space that rows after this one held.
inline bool OutOfSpace(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

// Output errors after which every further entry would fail the same way.
inline bool StopsEverything(int err) { return OutOfSpace(err) || err == EROFS || err == io::kFolderMoved; }

// The output folder as the plan sees it. A folder that is not there yet
// holds nothing; it is made only if the case question needs it.
class FolderLookup final : public NameLookup {
 public:
  FolderLookup(io::Io& io, const std::string& path, const ArchiveFile& archive)
      : io_(io), path_(path), archive_(archive) {}
  ~FolderLookup() override {
    if (dir_ != io::kNoHandle) io_.CloseDir(dir_);
  }
  // 0, or the errno of a folder that cannot be opened (not ENOENT).
  int Open() {
    const int err = io_.OpenDir(path_, &dir_);
    if (err != 0) dir_ = io::kNoHandle;
    return err == ENOENT ? 0 : err;
  }
  // Makes the folder unless it is there; 0 or errno.
  int Make() {
    if (dir_ != io::kNoHandle) return 0;
    int err = io::MakeDirs(io_, path_, &made_);
    if (err == 0) err = io_.OpenDir(path_, &dir_);
    if (err != 0) dir_ = io::kNoHandle;
    return err;
  }
  io::Handle dir() const { return dir_; }
  // Removes again the folders Make() made, when nothing is written after all
  // (the case question needed the folder, then the plan wrote nothing).
  void Unmake() {
    if (made_.empty()) return;
    if (dir_ != io::kNoHandle) io_.CloseDir(dir_);
    dir_ = io::kNoHandle;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (io_.RemoveDir(*it) != 0) break;
    made_.clear();
  }

  // The archive by its identity, or by its size and times to the
  // nanosecond: a folder that gives each spelling of a name its own inode
  // (FUSE without use_ino) must not have the archive replaced through a
  // second spelling. Another file stamped alike is left alone too.
  int Find(const std::string& name, Found* found) override {
    *found = Found::Nothing;
    if (dir_ == io::kNoHandle) return 0;
    io::FileId id;
    int err = io_.StatAt(dir_, name, &id);
    if (err == ENOENT) return 0;
    if (err != 0) return err;
    *found = id == archive_.id ? Found::Archive : Found::File;
    if (*found == Found::Archive) return 0;
    if (!stamped_) {
      err = io_.Stamp(archive_.handle, &archiveStamp_);
      if (err == ENOSYS) return 0;  // nothing more to tell by
      if (err != 0) return err;
      stamped_ = true;
    }
    io::FileStamp there;
    err = io_.StampAt(dir_, name, &there);
    if (err == ENOSYS) return 0;
    if (err == 0 && there == archiveStamp_) *found = Found::Archive;
    return err == ENOENT ? 0 : err;
  }
  // Asks the folder itself: a probe file gets its own name as content; a
  // second spelling of its name either finds nothing, or the same file (by
  // identity, or where identities differ for each spelling, by reading the
  // content back through it).
  int FoldsCase(bool* folds) override {
    *folds = false;
    if (const int err = Make()) return err;
    OutputFolder names(io_, dir_, path_);  // the one scheme of temporary names
    std::string lower;
    io::Handle h = io::kNoHandle;
    int err = names.CreateTemporary(&lower, &h);
    if (err != 0) return err;
    err = io::WriteFully(io_, h, lower.data(), lower.size());
    if (const int closed = io_.Close(h); err == 0) err = closed;
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    io::FileId made, other;
    if (err == 0) err = io_.StatAt(dir_, lower, &made);
    if (err == 0) err = io_.StatAt(dir_, upper, &other);
    if (err == 0 && other == made) {
      *folds = true;
    } else if (err == 0) {
      io::Handle read = io::kNoHandle;
      err = io_.OpenRead(io::JoinPath(path_, upper), &read);
      if (err == 0) {
        std::string back(lower.size() + 1, '\0');
        std::size_t got = 0;
        err = io::ReadFully(io_, read, back.data(), back.size(), 0, &got);
        io_.Close(read);
        *folds = err == 0 && back.compare(0, got, lower) == 0 && got == lower.size();
      }
    }
    if (err == ENOENT) err = 0;  // no such second spelling: case is kept
    io_.UnlinkAt(dir_, lower);
    return err;
  }

 private:
  io::Io& io_;
  const std::string& path_;
  const ArchiveFile& archive_;
  io::FileStamp archiveStamp_;
  bool stamped_ = false;
  io::Handle dir_ = io::kNoHandle;
  std::vector<std::string> made_;  // folders Make() made, outermost first
};

}  // namespace pakx
