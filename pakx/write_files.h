// What extract and soundtrack do once they know their files: plan them
// against the output folder (libpak's extraction plan), make the folder,
// write each row's file through an atomic output file on the writer pool,
// undo what a stop leaves behind, and report. The command says what goes
// into each file and words what is its own (RowFiles, WriteHooks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/extract_plan.h"
#include "pakx/archive_file.h"
#include "pakx/copy.h"
#include "pakx/output_folder.h"
#include "pakx/writer_pool.h"

namespace pakx {

// The command's side of writing row k's file. Called from writer threads,
// one row at a time each.
class RowFiles {
 public:
  virtual ~RowFiles() = default;
  // Before the first row is written: the plan the rows are of, and the
  // progress line the rows' bytes go to (Content hears it too).
  virtual void Start(const Plan&, Progress&) {}
  // Who a message about the row is about: "entry 7 'theme.ogg'", "'cover.png'".
  virtual std::string Label(std::size_t k, const PlanRow& row) = 0;
  // Just before the file is made: false leaves the row out unsaid (the
  // playlists wait for the rows before them and list what they left).
  virtual bool Ready(std::size_t, const PlanRow&, const EarlierRows&) { return true; }
  // The row's bytes into `out`. A non-empty *why fails the row with that
  // message, whatever the result says.
  virtual CopyResult Content(std::size_t k, const PlanRow& row, Copier& copier, Progress& progress, io::Handle out,
                             std::string* why) = 0;
  // The message of a ReadFailed or EndsEarly result.
  virtual std::string Why(std::size_t k, const PlanRow& row, const CopyResult& r) = 0;
  // The row's file is written; is there already and kept; was removed
  // again after a stop.
  virtual void Written(std::size_t k) = 0;
  virtual void Kept(std::size_t k) = 0;
  virtual void Undone(std::size_t k) = 0;
};

// A file written after the stop that could not be removed again.
struct KeptFile {
  std::size_t row;
  int err;
};

// What the command says itself, at each end the run can take.
struct WriteHooks {
  // The plan refused (files there, or two rows of one name): why, then
  // what to choose; nothing was written.
  std::function<void(const Plan&)> refused;
  // The run ended, or had nothing to write (every row Kept): the summary,
  // unless the command is quiet.
  std::function<void(const Plan&)> summary;
  // After a stop at row `stop`: the files that stay, how many not written.
  std::function<void(const Plan&, const OutputFolder&, std::size_t stop, std::vector<KeptFile>)> stopped;
  // Said when an interrupt came between two files.
  std::string interrupted;
};

struct WriteSetup {
  io::Io& io;
  const ArchiveFile& archive;
  std::string folder;  // the output folder, as given and shown
  Collision policy = Collision::Refuse;
  bool quiet = false;
  unsigned jobs = 0;        // 0: what suits the folder
  uint64_t totalBytes = 0;  // for the progress line
};

// Plans `candidates` into the folder and writes them; the process exit code,
// `exitCode` if all went well.
int WriteFiles(const WriteSetup& setup, std::vector<PlanRow> candidates, RowFiles& files, const WriteHooks& hooks,
               int exitCode);

// Whether standard error is a terminal, where the progress line shows.
bool ProgressShown(io::Io& io, bool quiet);

}  // namespace pakx
