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
#include "pakx/output_folder.h"
#include "pakx/report.h"
#include "libpak/select.h"
#include "pakx/writer_pool.h"

namespace pakx {

namespace {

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
                                uint64_t* totalBytes, uint64_t* bad, int* exitCode) {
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
        ++*bad;
        continue;
      }
      if (const int err = readErrors[p]) {
        Error(EntryLabel(e, o.codePage) + ": " + CannotMessage("read", a.path, err));
        *exitCode = kExitPartial;
        ++*bad;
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
int Unmatched(const ArchiveFile& a, const ExtractOptions& o, std::vector<Selector::Miss>* unmatched) {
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
  *unmatched = select.Misses();
  return 0;
}

// Writes the plan's rows; messages in row order.
class Writer {
 public:
  Writer(const ArchiveFile& a, const ExtractOptions& o, const Plan& plan, const std::vector<DataRange>& data,
         OutputFolder& folder, Progress& progress)
      : a_(a), o_(o), plan_(plan), data_(data), folder_(folder), progress_(progress) {}

  bool sawInterrupt() const { return sawInterrupt_; }
  uint64_t skipped() const { return skipped_; }
  // A file written, or (by -1) undone again after a stop.
  void Count(std::size_t k, int sign) {
    written_ += static_cast<uint64_t>(sign);
    writtenBytes_ += static_cast<uint64_t>(sign) * static_cast<uint64_t>(data_[k].size);
  }
  uint64_t written() const { return written_; }
  uint64_t writtenBytes() const { return writtenBytes_; }

  RowDone Row(std::size_t k, Copier& copier, const EarlierRows& earlier) {
    const PlanRow& row = plan_.rows[k];
    const DataRange& e = data_[k];
    const auto label = [&] { return RowLabel(a_, row.position, o_.codePage); };
    progress_.Entry();
    switch (row.action) {
      case Action::Skip: ++skipped_; return {};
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
        case AtomicFile::Outcome::Done: Count(k, 1); return {"", false, row.action == Action::Write};
        case AtomicFile::Outcome::NameLater: continue;
        case AtomicFile::Outcome::NameTaken:
          if (o_.collision == Collision::SkipExisting) {
            ++skipped_;
            return {};
          }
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
  std::atomic<uint64_t> skipped_{0}, written_{0}, writtenBytes_{0};
};

// The one line `extract` ends with, unless -q: what it wrote where, and what
// it did not.
void Summary(const ExtractOptions& o, uint64_t written, uint64_t bytes, uint64_t skipped, uint64_t failed) {
  if (o.quiet) return;
  std::string line = "extracted " + std::to_string(written) + (written == 1 ? " file, " : " files, ") + Amount(bytes) +
                     ", to " + o.outDir;
  if (skipped != 0) line += "; " + std::to_string(skipped) + " skipped";
  if (failed != 0) line += "; " + std::to_string(failed) + " failed";
  Error(line);
}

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
  ArchiveFile a;
  if (const int code = ReadArchive(o.archive, &a, Entries::Windowed)) return code;
  io::Io& io = *a.io;  // the seam the archive was opened through
  // Selectors that match nothing write nothing: known before anything is said of entries.
  std::vector<Selector::Miss> unmatched;
  if (const int err = Unmatched(a, o, &unmatched)) {
    Error(CannotMessage("read", a.path, err));
    return kExitBadArchive;
  }
  if (const int sig = InterruptSignal()) return 128 + sig;
  if (!unmatched.empty()) {
    for (const Selector::Miss& m : unmatched) Error(NoMatchMessage(m));
    return kExitUsage;
  }
  int exitCode = kExitOk;
  for (const std::string& p : a.dir.problems) {
    Error("'" + a.path + "': " + p);
    exitCode = kExitPartial;
  }
  uint64_t totalBytes = 0, bad = 0;
  std::vector<DataRange> data;
  std::vector<PlanRow> candidates = Candidates(a, o, &data, &totalBytes, &bad, &exitCode);
  if (const int sig = InterruptSignal()) return 128 + sig;

  FolderLookup folder(io, o.outDir, a);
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
    Summary(o, 0, 0, plan.rows.size(), bad);
    return exitCode;
  }
  if (const int err = folder.Make()) {
    Error(CannotMessage("create", o.outDir, err));
    return kExitPartial;
  }

  OutputFolder out(io, folder.dir(), o.outDir);
  Progress progress(io, !o.quiet && [&] {
    io::Handle h = io::kNoHandle;
    return io.StdHandle(io::StdStream::Error, &h) == 0 && io.IsTerminal(h);
  }(), plan.rows.size(), totalBytes);
  const unsigned threads = WorkersFor(o.jobs != 0 ? o.jobs : io::DefaultWriters(io, folder.dir()), plan.rows.size());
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
        if (err == 0 || err == ENOENT) {
          writer.Count(k, -1);
          return true;
        }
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
  const uint64_t selected = plan.rows.size() + bad;
  Summary(o, writer.written(), writer.writtenBytes(), writer.skipped(),
          selected - writer.written() - writer.skipped());
  return exitCode;
}

}  // namespace pakx
