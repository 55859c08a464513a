// One output file that appears under its final name complete, or not at
// all. Apart from the plan's case probe and undoing new files after a stop,
// nothing else in pakx creates, names, links or removes output files.
//
// The data goes into a TempFile (output/temp_file.h: unnamed where the
// folder allows, so that if pakx dies nothing is left) and takes its name
// through output/commit.h, without replacing unless the file is to replace
// one. A failure at any step removes what was made.
#pragma once

#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/io.h"
#include "pakx/output/commit.h"
#include "pakx/output/folder.h"
#include "pakx/output/temp_file.h"

namespace pakx {

class AtomicFile {
 public:
  // Replace: an existing file of that name is replaced; else never.
  enum class Mode { New, Replace };
  // What Commit found.
  enum class Outcome { Done, Failed, NameTaken, NameLater };

  AtomicFile(OutputFolder& folder, const std::string& name, Mode mode);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // 0 or errno; on failure message() says what could not be created.
  int Create();
  io::Handle handle() const { return temp_.handle(); }
  // Names the complete file. NameTaken: Mode::New and the name appeared
  // meanwhile (message() says so; the other file is kept). NameLater: the
  // folder cannot name unnamed files after all; nothing is left, write the
  // data again into a new AtomicFile.
  Outcome Commit();
  // Closes and removes whatever was made.
  void Discard() { temp_.Discard(); }
  // "cannot <verb> '<path>': <reason>" of the last failure, naming the
  // output file, never a temporary.
  const std::string& message() const { return message_; }
  int error() const { return error_; }

 private:
  int Fail(const char* verb, int err);  // message() names the output file

  OutputFolder& folder_;
  const std::string& name_;
  Mode mode_;
  TempFile temp_;
  std::string message_;
  int error_ = 0;
};

}  // namespace pakx
