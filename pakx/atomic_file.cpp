/*
 * Pairs a temporary file with its final name, and turns each failing step into an errno and a
 * message naming the output file, both recorded by one helper.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/atomic_file.h"

#include "pakx/report.h"

namespace pakx {

// Folder and name are held by reference, so both must outlive this object.
AtomicFile::AtomicFile(OutputFolder& folder, const std::string& name, Mode mode)
    : folder_(folder), name_(name), mode_(mode), temp_(folder) {}

int AtomicFile::Fail(const char* verb, int err) {
  error_ = err;
  message_ = CannotMessage(verb, folder_.Shown(name_), err);
  return err;
}

// The temporary is ours to name: messages name the file it was for.
int AtomicFile::Create() {
  if (const int err = temp_.Create(true)) return Fail("create", err);
  return 0;
}

AtomicFile::Outcome AtomicFile::Commit() {
  const Committed c = pakx::Commit(temp_, name_, mode_ == Mode::Replace ? CommitMode::Replace : CommitMode::New);
  switch (c.outcome) {
    case Committed::Outcome::Done: return Outcome::Done;
    case Committed::Outcome::NameTaken: Fail(c.verb, c.err); return Outcome::NameTaken;
    // Records no error: the caller must act on the outcome, not on error().
    case Committed::Outcome::NameLater: return Outcome::NameLater;
    default: Fail(c.verb, c.err); return Outcome::Failed;
  }
}

}  // namespace pakx
