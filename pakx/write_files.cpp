/*
 * Writes a planned set of files into one folder, several at a time. WriteFiles() looks at the
 * folder, makes the plan, and creates the folder only once the plan has something to write;
 * RunRows() then hands each row to WriteRow(), which fills an AtomicFile from RowFiles and commits
 * it. Errors and the undoing of new files come back through callbacks, and the hooks tell the
 * caller about a refusal, a stop or the final summary. The exit code passed in is returned unless
 * a failure or a signal replaces it.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/write_files.h"

#include <algorithm>
#include <cerrno>

#include "pakx/atomic_file.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

namespace {

// Row k: its file made, filled, and given its name, as the plan says.
RowDone WriteRow(std::size_t k, const PlanRow& row, const WriteSetup& setup, RowFiles& files, Copier& copier,
                 Progress& progress, OutputFolder& folder, const EarlierRows& earlier,
                 std::atomic<bool>& sawInterrupt) {
  const auto label = [&] { return files.Label(k, row); };
  progress.Entry();
  switch (row.action) {
    case Action::Skip: files.Kept(k); return {};
    case Action::RefuseArchive:
      return {label() + ": refusing to overwrite the archive '" + folder.Shown(row.name) + "'"};
    case Action::Write:
    case Action::Replace: break;
  }
  if (!files.Ready(k, row, earlier)) return {};
  const AtomicFile::Mode mode =
      setup.policy == Collision::Overwrite ? AtomicFile::Mode::Replace : AtomicFile::Mode::New;
  // An err of 0 stands for a failure with no system error behind it; otherwise the code decides
  // whether the other rows stop too.
  const auto failed = [&](const std::string& why, int err) {
    return RowDone{label() + ": " + why, StopsEverything(err), false, OutOfSpace(err)};
  };
  // Once more with a named temporary when the folder cannot name an
  // unnamed file after all.
  for (;;) {
    // Each turn makes a new AtomicFile, so after NameLater the content is produced and written
    // again from the start.
    AtomicFile file(folder, row.name, mode);
    if (const int err = file.Create()) return failed(file.message(), err);
    std::string why;
    const CopyResult r = files.Content(k, row, copier, progress, file.handle(), &why);
    // A reason given by Content() goes before the copy's status, which is then not looked at.
    if (!why.empty()) return failed(why, 0);
    switch (r.status) {
      case CopyStatus::Done: break;
      case CopyStatus::Interrupted:
        // Tells WriteFiles() that the interrupt has its own message, so the general one is not
        // printed as well.
        sawInterrupt = true;
        file.Discard();
        return {"interrupted; removed the unfinished '" + folder.Shown(row.name) + "'"};
      case CopyStatus::ReadFailed:
      case CopyStatus::EndsEarly: return failed(files.Why(k, row, r), 0);
      case CopyStatus::WriteFailed: return failed(CannotMessage("write", folder.Shown(row.name), r.err), r.err);
    }
    // A replaced file cannot come back after a stop: replace only once
    // every earlier row has ended without one, as one writer would.
    if (row.action == Action::Replace && !earlier(k)) {
      file.Discard();
      return {};
    }
    switch (file.Commit()) {
      // Only new files are undone after a stop.
      case AtomicFile::Outcome::Done: files.Written(k); return {"", false, row.action == Action::Write};
      case AtomicFile::Outcome::NameLater: continue;
      case AtomicFile::Outcome::NameTaken:
        // The name was free when the plan was made but has been taken since. Under SkipExisting
        // that is the same as a file found at the start: kept, and no error.
        if (setup.policy == Collision::SkipExisting) {
          files.Kept(k);
          return {};
        }
        return failed(file.message(), 0);
      case AtomicFile::Outcome::Failed: return failed(file.message(), file.error());
    }
  }
}

}  // namespace

// Progress goes to standard error, so it is shown only where that is a terminal; when quiet, the
// handle is not even asked for.
bool ProgressShown(io::Io& io, bool quiet) {
  io::Handle h = io::kNoHandle;
  return !quiet && io.StdHandle(io::StdStream::Error, &h) == 0 && io.IsTerminal(h);
}

int WriteFiles(const WriteSetup& setup, std::vector<PlanRow> candidates, RowFiles& files, const WriteHooks& hooks,
               int exitCode) {
  io::Io& io = setup.io;
  FolderLookup folder(io, setup.folder, setup.archive);
  if (const int err = folder.Open()) {
    Error(CannotMessage("open", setup.folder, err));
    return kExitPartial;
  }
  const Plan plan = MakePlan(std::move(candidates), setup.policy, folder);
  if (plan.lookupError != 0) {
    // Unknown is not absent: writing could replace a file that is there.
    Error(CannotMessage("check", plan.lookupName.empty() ? setup.folder : io::JoinPath(setup.folder, plan.lookupName),
                        plan.lookupError));
    folder.Unmake();
    return kExitPartial;
  }
  if (plan.refused) {
    hooks.refused(plan);
    folder.Unmake();
    return kExitPartial;
  }
  // Nothing to write: no folder either.
  if (std::all_of(plan.rows.begin(), plan.rows.end(), [](const PlanRow& r) { return r.action == Action::Skip; })) {
    // Every row is still reported as kept, so that the summary can count them.
    folder.Unmake();
    for (std::size_t k = 0; k < plan.rows.size(); ++k) files.Kept(k);
    hooks.summary(plan);
    return exitCode;
  }
  if (const int err = folder.Make()) {
    Error(CannotMessage("create", setup.folder, err));
    return kExitPartial;
  }

  OutputFolder out(io, folder.dir(), setup.folder);
  Progress progress(io, ProgressShown(io, setup.quiet), plan.rows.size(), setup.totalBytes);
  // Zero jobs means a default chosen for this folder, which must therefore exist by now.
  const unsigned threads =
      WorkersFor(setup.jobs != 0 ? setup.jobs : io::DefaultWriters(io, folder.dir()), plan.rows.size());
  // One Copier per worker, picked by the worker's number, so that no two threads share one.
  std::vector<Copier> copiers;
  copiers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) copiers.emplace_back(io, threads == 1);
  files.Start(plan, progress);
  std::atomic<bool> sawInterrupt{false};
  std::vector<KeptFile> kept;
  const PoolRun run = RunRows(
      plan.rows.size(), threads,
      [&](std::size_t k, unsigned worker, const EarlierRows& earlier) {
        return WriteRow(k, plan.rows[k], setup, files, copiers[worker], progress, out, earlier, sawInterrupt);
      },
      [&](std::size_t, const std::string& message) {
        // The progress display is ended before the message is printed, and one failed row is
        // enough to make the whole run partial.
        progress.Finish();
        Error(message);
        exitCode = kExitPartial;
      },
      [&](std::size_t k) {
        // Undoes a new file after a stop. One that is already gone (ENOENT) counts as undone; with
        // another error the file stays and is listed with that error for the stopped hook.
        const int err = io.UnlinkAt(folder.dir(), plan.rows[k].name);
        if (err == 0 || err == ENOENT) {
          files.Undone(k);
          return true;
        }
        kept.push_back({k, err});
        return false;
      });
  progress.Finish();
  // stoppedAt below the number of rows means the run ended early; the hook receives the files that
  // could not be removed.
  if (run.stoppedAt < plan.rows.size()) hooks.stopped(plan, out, run.stoppedAt, std::move(kept));
  if (const int sig = InterruptSignal()) {
    // Between two files no file was unfinished, but the user hears why it stopped.
    if (run.interrupted && !sawInterrupt) Error(hooks.interrupted);
    // The shell's convention for a signal: SIGINT, 2, gives 130. It replaces the partial exit
    // code, and the summary is left out.
    return 128 + sig;
  }
  hooks.summary(plan);
  return exitCode;
}

}  // namespace pakx
