// `pakx extract`: read the directory, select, plan, write, report.
#include <algorithm>
#include <atomic>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/archive_file.h"
#include "libpak/check.h"
#include "pakx/commands.h"
#include "pakx/copy.h"
#include "libpak/extract_plan.h"
#include "libpak/output_name.h"
#include "pakx/inspected_windows.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"
#include "libpak/select.h"
#include "pakx/write_files.h"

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
  const auto choose = [&select](std::span<const Entry> window, std::vector<uint32_t>* chosen) {
    select.Add(window, chosen);
    for (uint32_t& c : *chosen) c -= window.front().index;  // into the window
  };
  const bool read = ForEachInspectedWindow(a, Inspector::Depth::Type, [&](const InspectedWindow& w) {
    for (const uint32_t p : *w.chosen) {
      if (InterruptSignal() != 0) return false;  // nothing written yet: RunExtract returns
      const Entry& e = w.entries[p];
      const std::string defect = EntryDefect(e, a.dir.fileSize);
      if (!defect.empty()) {
        Error(EntryLabel(e, o.codePage) + ": " + defect);
        *exitCode = kExitPartial;
        ++*bad;
        continue;
      }
      if (const int err = w.readErrors[p]) {
        Error(EntryLabel(e, o.codePage) + ": " + CannotMessage("read", a.path, err));
        *exitCode = kExitPartial;
        ++*bad;
        continue;
      }
      std::string name = OutputName(e, NamingType(w.inspector, p), o.codePage);
      name.shrink_to_fit();  // most names fit in the string itself: no block of their own
      out.push_back({std::move(name), e.index});
      data->push_back({e.offset, e.size});
      *totalBytes += static_cast<uint64_t>(e.size);
    }
    return InterruptSignal() == 0;
  }, choose);
  if (!read) *exitCode = kExitPartial;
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

// What goes into each row's file: the entry's bytes.
class ExtractFiles final : public RowFiles {
 public:
  ExtractFiles(const ArchiveFile& a, const ExtractOptions& o, const std::vector<DataRange>& data)
      : a_(a), o_(o), data_(data) {}

  uint64_t skipped() const { return skipped_; }
  uint64_t written() const { return written_; }
  uint64_t writtenBytes() const { return writtenBytes_; }

  std::string Label(std::size_t, const PlanRow& row) override { return RowLabel(a_, row.position, o_.codePage); }
  CopyResult Content(std::size_t k, const PlanRow&, Copier& copier, Progress& progress, io::Handle out,
                     std::string*) override {
    const DataRange& e = data_[k];
    return copier.Copy(a_.handle, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.size), out,
                       [&progress](uint64_t n) { progress.Bytes(n); });
  }
  std::string Why(std::size_t k, const PlanRow&, const CopyResult& r) override {
    if (r.status == CopyStatus::ReadFailed) return CannotMessage("read", a_.path, r.err);
    return "the archive ends after " + std::to_string(r.copied) + " of " + std::to_string(data_[k].size) + " bytes";
  }
  void Written(std::size_t k) override { Count(k, 1); }
  void Kept(std::size_t) override { ++skipped_; }
  void Undone(std::size_t k) override { Count(k, -1); }

 private:
  // A file written, or (by -1) undone again after a stop.
  void Count(std::size_t k, int sign) {
    written_ += static_cast<uint64_t>(sign);
    writtenBytes_ += static_cast<uint64_t>(sign) * static_cast<uint64_t>(data_[k].size);
  }

  const ArchiveFile& a_;
  const ExtractOptions& o_;
  const std::vector<DataRange>& data_;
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
  int exitCode = ReportArchiveProblems(a);
  uint64_t totalBytes = 0, bad = 0;
  std::vector<DataRange> data;
  std::vector<PlanRow> candidates = Candidates(a, o, &data, &totalBytes, &bad, &exitCode);
  if (const int sig = InterruptSignal()) return 128 + sig;

  ExtractFiles files(a, o, data);
  WriteHooks hooks;
  hooks.refused = [&](const Plan& plan) { ReportRefusal(plan, a, o); };
  hooks.summary = [&](const Plan& plan) {
    const uint64_t selected = plan.rows.size() + bad;
    Summary(o, files.written(), files.writtenBytes(), files.skipped(), selected - files.written() - files.skipped());
  };
  hooks.stopped = [&](const Plan& plan, const OutputFolder& out, std::size_t stop, std::vector<KeptFile> kept) {
    ReportStop(a, o, plan, out, stop, std::move(kept));
  };
  hooks.interrupted = "interrupted; the remaining entries were not extracted";
  const WriteSetup setup{io, a, o.outDir, o.collision, o.quiet, o.jobs, totalBytes};
  return WriteFiles(setup, std::move(candidates), files, hooks, exitCode);
}

}  // namespace pakx
