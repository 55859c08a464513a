// `pakx extract`: read the directory, select, plan, write, report.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "pakx/archive_file.h"
#include "pakx/atomic_file.h"
#include "libpak/check.h"
#include "pakx/commands.h"
#include "pakx/copy.h"
#include "libpak/extract_plan.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"
#include "libpak/select.h"
#include "pakx/writer_pool.h"

namespace pakx {

namespace {

// One progress line on a terminal's standard error, at most ten times a
// second, whichever writer thread gets there.
class Progress {
 public:
  Progress(bool on, std::size_t entries, uint64_t bytes) : on_(on), entries_(entries), bytes_(bytes) {
    if (on_) io::Current().StdHandle(io::StdStream::Error, &err_);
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
    io::WriteFully(io::Current(), err_, blank.data(), blank.size());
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
    io::WriteFully(io::Current(), err_, text.data(), text.size());
  }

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
bool OutOfSpace(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

// Output errors after which every further entry would fail the same way.
bool StopsEverything(int err) { return OutOfSpace(err) || err == EROFS; }

// The output folder as the plan sees it. A folder that is not there yet
// holds nothing; it is made only if the case question needs it.
class FolderLookup final : public NameLookup {
 public:
  FolderLookup(io::Io& io, const std::string& path, const io::FileId& archive)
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

  int Find(const std::string& name, Found* found) override {
    *found = Found::Nothing;
    if (dir_ == io::kNoHandle) return 0;
    io::FileId id;
    const int err = io_.StatAt(dir_, name, &id);
    if (err == ENOENT) return 0;
    if (err != 0) return err;
    *found = id == archive_ ? Found::Archive : Found::File;
    return 0;
  }
  // Asks the folder itself: a second spelling of a probe file finds it or not.
  int FoldsCase(bool* folds) override {
    if (const int err = Make()) return err;
    OutputFolder names(io_, dir_, path_);  // the one scheme of temporary names
    std::string lower;
    io::Handle h = io::kNoHandle;
    int err = names.CreateTemporary(&lower, &h);
    if (err != 0) return err;
    io_.Close(h);
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    io::FileId made, other;
    err = io_.StatAt(dir_, lower, &made);
    if (err == 0) {
      err = io_.StatAt(dir_, upper, &other);
      *folds = err == 0 && other == made;
      if (err == ENOENT) err = 0;
    }
    io_.UnlinkAt(dir_, lower);
    return err;
  }

 private:
  io::Io& io_;
  const std::string& path_;
  const io::FileId& archive_;
  io::Handle dir_ = io::kNoHandle;
  std::vector<std::string> made_;  // folders Make() made, outermost first
};

// Where an entry's data lies: all the writers need of it, one per row.
struct DataRange {
  int32_t offset = 0;
  int32_t size = 0;
};

// "entry 7 'name'" for a row, its name read again from the directory: the
// entries are not kept, only read window by window.
std::string RowLabel(const ArchiveFile& a, uint32_t index, CodePage cp) {
  Entry e;
  if (!ReadOneEntry(a, index, &e)) return "entry " + std::to_string(index);
  return EntryLabel(e, cp);
}

// The candidates: every selected entry that can be extracted, named from
// its name and the type its first bytes show, window by window of the
// directory. Errors are reported; an interrupt ends it early; a directory
// that cannot be read is a partial result.
std::vector<PlanRow> Candidates(const ArchiveFile& a, const ExtractOptions& o, std::vector<DataRange>* data,
                                uint64_t* totalBytes, int* exitCode) {
  std::vector<PlanRow> out;
  Selector select(o.selectors, o.codePage);
  EntryWindows windows(a);
  std::vector<uint32_t> chosen;
  std::vector<int> readErrors;
  for (;;) {
    std::span<const Entry> window;
    if (const int err = windows.Next(&window)) {
      Error(CannotMessage("read", a.path, err));
      *exitCode = kExitPartial;
      break;
    }
    if (window.empty() || InterruptSignal() != 0) break;
    chosen.clear();
    select.Add(window, &chosen);
    for (uint32_t& c : chosen) c -= window.front().index;  // into the window
    Inspector inspector(window, chosen, a.dir.fileSize, Inspector::Depth::Type);
    readErrors.assign(window.size(), 0);
    InspectEntries(a, inspector, &readErrors);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      if (InterruptSignal() != 0) return out;  // nothing written yet: RunExtract returns
      const uint32_t p = chosen[k];
      const Entry& e = window[p];
      const std::string defect = EntryDefect(e, a.dir.fileSize);
      if (!defect.empty()) {
        Error(EntryLabel(e, o.codePage) + ": " + defect);
        *exitCode = kExitPartial;
        continue;
      }
      if (const int err = readErrors[p]) {
        Error(EntryLabel(e, o.codePage) + ": " + CannotMessage("read", a.path, err));
        *exitCode = kExitPartial;
        continue;
      }
      const ContentType type = inspector.TypeKnown(p) ? inspector.Type(p) : ContentType::Data;
      std::string name = WithExtension(SafeFileName(e.RawName(), e.index, o.codePage), type);
      name.shrink_to_fit();  // most names fit in the string itself: no block of their own
      out.push_back({std::move(name), e.index});
      data->push_back({e.offset, e.size});
      *totalBytes += static_cast<uint64_t>(e.size);
    }
  }
  return out;
}

// The selectors that match no entry, from a pass over the directory that
// keeps nothing; 0 or the errno of a failed read.
int Unmatched(const ArchiveFile& a, const ExtractOptions& o, std::vector<std::string>* unmatched) {
  Selector select(o.selectors, o.codePage);
  if (!o.selectors.empty()) {
    EntryWindows windows(a);
    std::vector<uint32_t> chosen;
    for (;;) {
      std::span<const Entry> window;
      if (const int err = windows.Next(&window)) return err;
      if (window.empty() || InterruptSignal() != 0) break;
      chosen.clear();
      select.Add(window, &chosen);
    }
  }
  *unmatched = select.Unmatched();
  return 0;
}

// Writes the plan's rows; messages in row order.
class Writer {
 public:
  Writer(const ArchiveFile& a, const ExtractOptions& o, const Plan& plan, const std::vector<DataRange>& data,
         OutputFolder& folder, Progress& progress)
      : a_(a), o_(o), plan_(plan), data_(data), folder_(folder), progress_(progress) {}

  bool sawInterrupt() const { return sawInterrupt_; }

  RowDone Row(std::size_t k, Copier& copier, const EarlierRows& earlier) {
    const PlanRow& row = plan_.rows[k];
    const DataRange& e = data_[k];
    const auto label = [&] { return RowLabel(a_, row.position, o_.codePage); };
    progress_.Entry();
    switch (row.action) {
      case Action::Skip: return {};
      case Action::RefuseArchive:
        return {label() + ": refusing to overwrite the archive '" + folder_.Shown(row.name) + "'"};
      case Action::Write:
      case Action::Replace: break;
    }
    const AtomicFile::Mode mode =
        o_.collision == Collision::Overwrite ? AtomicFile::Mode::Replace : AtomicFile::Mode::New;
    const auto failed = [&](const std::string& why, int err) {
      return RowDone{label() + ": " + why, StopsEverything(err), false, OutOfSpace(err)};
    };
    // Once more with a named temporary when the folder cannot name an
    // unnamed file after all.
    for (;;) {
      AtomicFile file(folder_, row.name, mode);
      if (const int err = file.Create()) return failed(file.message(), err);
      const CopyResult r = copier.Copy(a_.handle, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.size),
                                       file.handle(), [this](uint64_t n) { progress_.Bytes(n); });
      switch (r.status) {
        case CopyStatus::Done: break;
        case CopyStatus::Interrupted:
          sawInterrupt_ = true;
          file.Discard();
          return {"interrupted; removed the unfinished '" + folder_.Shown(row.name) + "'"};
        case CopyStatus::ReadFailed: return failed(CannotMessage("read", a_.path, r.err), 0);
        case CopyStatus::WriteFailed: return failed(CannotMessage("write", folder_.Shown(row.name), r.err), r.err);
        case CopyStatus::EndsEarly:
          return failed("the archive ends after " + std::to_string(r.copied) + " of " + std::to_string(e.size) +
                            " bytes",
                        0);
      }
      // A replaced file cannot come back after a stop: replace only once
      // every earlier row has ended without one, as one writer would.
      if (row.action == Action::Replace && !earlier(k)) {
        file.Discard();
        return {};
      }
      switch (file.Commit()) {
        // A replaced file cannot come back: only new ones are undone after a stop.
        case AtomicFile::Outcome::Done: return {"", false, row.action == Action::Write};
        case AtomicFile::Outcome::NameLater: continue;
        case AtomicFile::Outcome::NameTaken:
          if (o_.collision == Collision::SkipExisting) return {};
          return failed(file.message(), 0);
        case AtomicFile::Outcome::Failed: return failed(file.message(), file.error());
      }
    }
  }

 private:
  const ArchiveFile& a_;
  const ExtractOptions& o_;
  const Plan& plan_;
  const std::vector<DataRange>& data_;
  OutputFolder& folder_;
  Progress& progress_;
  std::atomic<bool> sawInterrupt_{false};
};

// A file written after the stop that could not be removed again.
struct KeptFile {
  std::size_t row;
  int err;
};

// After a stop at row `stop`: the files that stay although their rows come
// after it, then how many entries are not extracted.
void ReportStop(const ArchiveFile& a, const ExtractOptions& o, const Plan& plan, const OutputFolder& out,
                std::size_t stop, std::vector<KeptFile> kept) {
  std::sort(kept.begin(), kept.end(), [](const KeptFile& x, const KeptFile& y) { return x.row < y.row; });
  for (const KeptFile& f : kept) {
    const PlanRow& row = plan.rows[f.row];
    Error(RowLabel(a, row.position, o.codePage) + ": stays on disk, complete: " +
          CannotMessage("remove", out.Shown(row.name), f.err));
  }
  const std::size_t left = plan.rows.size() - stop - 1;
  if (left == 0) return;
  std::string line = "stopped; " + std::to_string(left - kept.size()) + " more entries not extracted";
  if (!kept.empty()) line += ", " + std::to_string(kept.size()) + " more extracted and not removed (above)";
  Error(line);
}

void ReportRefusal(const Plan& plan, const ArchiveFile& a, const ExtractOptions& o) {
  const auto shown = [&](uint32_t row) {
    std::string quoted(1, '\'');
    quoted += io::JoinPath(o.outDir, plan.rows[row].name);
    return quoted += '\'';
  };
  const auto index = [&](uint32_t row) { return plan.rows[row].position; };
  for (const PlanProblem& p : plan.problems) {
    if (p.kind == PlanProblem::Kind::Exists)
      Error(shown(p.row) + " exists (" + RowLabel(a, index(p.row), o.codePage) + ")");
    else
      Error("entries " + std::to_string(index(p.first)) + " and " + std::to_string(index(p.row)) +
            " both extract to " + shown(p.row));
  }
  Error("nothing extracted; choose --overwrite, --skip-existing or --rename");
}

}  // namespace

int RunExtract(const ExtractOptions& o) {
  io::Io& io = io::Current();
  ArchiveFile a;
  if (const int code = ReadArchive(o.archive, &a, Entries::Windowed)) return code;
  // Selectors that match nothing write nothing: known before anything is said of entries.
  std::vector<std::string> unmatched;
  if (const int err = Unmatched(a, o, &unmatched)) {
    Error(CannotMessage("read", a.path, err));
    return kExitBadArchive;
  }
  if (const int sig = InterruptSignal()) return 128 + sig;
  if (!unmatched.empty()) {
    for (const std::string& s : unmatched) Error("no entry matches '" + s + "'");
    return kExitUsage;
  }
  int exitCode = kExitOk;
  for (const std::string& p : a.dir.problems) {
    Error("'" + a.path + "': " + p);
    exitCode = kExitPartial;
  }
  uint64_t totalBytes = 0;
  std::vector<DataRange> data;
  std::vector<PlanRow> candidates = Candidates(a, o, &data, &totalBytes, &exitCode);
  if (const int sig = InterruptSignal()) return 128 + sig;

  FolderLookup folder(io, o.outDir, a.id);
  if (const int err = folder.Open()) {
    Error(CannotMessage("open", o.outDir, err));
    return kExitPartial;
  }
  const Plan plan = MakePlan(std::move(candidates), o.collision, folder);
  if (plan.lookupError != 0) {
    // Unknown is not absent: writing could replace a file that is there.
    Error(CannotMessage("check", plan.lookupName.empty() ? o.outDir : io::JoinPath(o.outDir, plan.lookupName),
                        plan.lookupError));
    folder.Unmake();
    return kExitPartial;
  }
  if (plan.refused) {
    ReportRefusal(plan, a, o);
    folder.Unmake();
    return kExitPartial;
  }
  // Nothing to write: no folder either.
  if (std::all_of(plan.rows.begin(), plan.rows.end(), [](const PlanRow& r) { return r.action == Action::Skip; })) {
    folder.Unmake();
    return exitCode;
  }
  if (const int err = folder.Make()) {
    Error(CannotMessage("create", o.outDir, err));
    return kExitPartial;
  }

  OutputFolder out(io, folder.dir(), o.outDir);
  Progress progress(!o.quiet && [&] {
    io::Handle h = io::kNoHandle;
    return io.StdHandle(io::StdStream::Error, &h) == 0 && io.IsTerminal(h);
  }(), plan.rows.size(), totalBytes);
  const unsigned threads = WorkersFor(o.jobs != 0 ? o.jobs : io::DefaultWriters(folder.dir()), plan.rows.size());
  std::vector<Copier> copiers;
  copiers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) copiers.emplace_back(io, threads == 1);
  Writer writer(a, o, plan, data, out, progress);
  std::vector<KeptFile> kept;
  const PoolRun run = RunRows(
      plan.rows.size(), threads, [&](std::size_t k, unsigned worker, const EarlierRows& earlier) { return writer.Row(k, copiers[worker], earlier); },
      [&](std::size_t, const std::string& message) {
        progress.Finish();
        Error(message);
        exitCode = kExitPartial;
      },
      [&](std::size_t k) {
        const int err = io.UnlinkAt(folder.dir(), plan.rows[k].name);
        if (err == 0 || err == ENOENT) return true;
        kept.push_back({k, err});
        return false;
      });
  progress.Finish();
  if (run.stoppedAt < plan.rows.size()) ReportStop(a, o, plan, out, run.stoppedAt, kept);
  if (const int sig = InterruptSignal()) {
    // Between two files no file was unfinished, but the user hears why it stopped.
    if (run.interrupted && !writer.sawInterrupt()) Error("interrupted; the remaining entries were not extracted");
    return 128 + sig;
  }
  return exitCode;
}

}  // namespace pakx
