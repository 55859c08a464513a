// One output file that appears under its final name complete, or not at
// all. Apart from the plan's case probe and undoing new files after a stop,
// nothing else in pakx creates, names, links or removes output files.
//
// Where the file system has unnamed files (O_TMPFILE) the data goes into
// one and is linked in when complete: if pakx dies, nothing is left. Else it
// goes into a temporary ".pakx-<stem>-<n>.tmp" that is moved onto the name
// when complete, without replacing (rename with no-replace, else link and
// unlink) unless the file is to replace one. A failure at any step removes
// what was made.
#pragma once

#include <atomic>
#include <string>

#include "pakx/io.h"

namespace pakx {

// The output folder, shared by every writer thread: its handle, the stem of
// temporary names, and what its file system turned down so far.
class OutputFolder {
 public:
  OutputFolder(io::Io& io, io::Handle dir, std::string path);
  io::Io& io() const { return io_; }
  io::Handle dir() const { return dir_; }
  // The folder joined with `name`, for messages.
  std::string Shown(const std::string& name) const;
  // A name no safe file name has: it starts with a dot.
  std::string TempName();
  // Creates a file under a fresh TempName(): 0 or errno, `name` the last
  // name tried.
  int CreateTemporary(std::string* name, io::Handle* h);

  std::atomic<bool> unnamedFiles{true};
  std::atomic<bool> noReplaceMoves{true};
  std::atomic<bool> hardLinks{true};

 private:
  io::Io& io_;
  io::Handle dir_;
  std::string path_;
  std::string stem_;
  std::atomic<unsigned> counter_{0};
};

class AtomicFile {
 public:
  // Replace: an existing file of that name is replaced; else never.
  enum class Mode { New, Replace };
  // What Commit found.
  enum class Outcome { Done, Failed, NameTaken, NameLater };

  AtomicFile(OutputFolder& folder, const std::string& name, Mode mode);
  ~AtomicFile();  // removes what is left unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // 0 or errno; on failure message() says what could not be created.
  int Create();
  io::Handle handle() const { return handle_; }
  // Names the complete file. NameTaken: Mode::New and the name appeared
  // meanwhile (message() says so; the other file is kept). NameLater: the
  // folder cannot name unnamed files after all; nothing is left, write the
  // data again into a new AtomicFile.
  Outcome Commit();
  // Closes and removes whatever was made.
  void Discard();
  // "cannot <verb> '<path>': <reason>" of the last failure, naming the
  // output file, never a temporary.
  const std::string& message() const { return message_; }
  int error() const { return error_; }

 private:
  int Fail(const char* verb, int err);  // message() names the output file
  int LinkUnnamed();  // 0, EEXIST or errno; may turn unnamedFiles off (ENOSYS)
  int MoveTemporary();

  OutputFolder& folder_;
  const std::string& name_;
  Mode mode_;
  io::Handle handle_ = io::kNoHandle;
  bool unnamed_ = false;
  std::string temp_;  // the named temporary, while it exists
  bool secondName_ = false;  // temp_ is still a hard link to the finished file
  std::string message_;
  int error_ = 0;
};

}  // namespace pakx
