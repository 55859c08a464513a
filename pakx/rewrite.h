// Writing a changed archive so that nothing is lost whatever happens.
//
// One transaction: temporary → pieces → read back → commit. The new
// archive is written into a named temporary next to its final name (the
// same folder, so the last step is a rename; named, so that the read-back
// opens it by that name): unchanged bytes are copied by the kernel
// (copy_file_range, which shares the blocks on file systems that can, see
// write_pieces.h), and what is written starts going to the disk at once
// (sync_file_range). Each block written is read back and checked byte for
// byte against where its piece came from on a few threads while the copy
// goes on (verify.h); then the directory is read and every entry checked
// (unchanged entries keep their bytes, replaced entries hold the files'
// bytes), while its fsync runs on a second thread. Only when both are
// done, in this order (output/commit.h):
//
//   fsync(temporary) done        the data is on the disk before any name points at it
//   ARCHIVE still what was read  its identity, size and times, and the name still leads to it
//   link(ARCHIVE, ARCHIVE.orig)  the backup is the old file itself, never a copy
//   rename(temporary, ARCHIVE)   atomic: the old or the new archive, whole
//   fsync(folder)                the names are on the disk
//
// A kill at any moment leaves the old or the new archive under its name; a
// backup, when there is one, is always the whole old file. An interrupt
// before the rename removes the temporary and leaves everything as it was.
// Data written before the first fsync means ext4's "rename over an
// existing file" flush (auto_da_alloc) finds nothing left to write.
//
// Two pakx never change one archive at once: each holds ArchiveLock for its
// whole run, taken before the archive is read, so the second one reads
// what the first one wrote. Other programs do not take it; what they do
// to the archive before the identity check is seen and refused. A program
// that opens the archive after the check and writes to it writes into the
// old file, which is ARCHIVE.orig by then: no tool can see that.
//
// An ARCHIVE.orig that is there already is kept as the true original only
// when it is a file (not a link) and a pak archive with the archive's
// entries, by count and name; anything else is refused. The new archive
// takes the old one's mode, and its owner and group where this process may.
// A symbolic link as the archive stays a link: the new archive is written
// beside the file it leads to, which is what the game reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/pieces.h"
#include "pakx/archive_file.h"
#include "pakx/io.h"
#include "pakx/output/folder.h"
#include "pakx/verify.h"
#include "pakx/write_pieces.h"

namespace pakx {

struct RewriteInput {
  ArchiveFile* archive = nullptr;  // open, every entry read; closed before the rename
  // Size and times of the archive when it was opened; without them,
  // those seen when WriteRewrite starts.
  io::FileStamp stamp;
  bool stamped = false;
  // The new archive, in file order (Replacement k: files[k]).
  std::vector<Piece> pieces;
  const std::vector<ReplacementFile>* files = nullptr;
  // entry index → index into files, for every replaced entry
  std::vector<std::pair<uint32_t, uint32_t>> replaced;
};

struct RewriteTarget {
  std::string output;   // "": the archive itself is replaced
  bool backup = true;   // in place: keep the old file as ARCHIVE.orig
  bool progress = false;  // the progress line on standard error (a terminal)
};

// Folder and file name of a path ("." when it names no folder).
void SplitPath(const std::string& path, std::string* folder, std::string* name);

// The lock of one run that changes an archive (io::Io::Lock), held until
// it goes out of scope.
class ArchiveLock {
 public:
  explicit ArchiveLock(io::Io& io) : io_(io) {}
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;
  // Takes it; while another pakx holds it, says so on standard error and
  // waits, or with wait false refuses. 0, or the exit code (refused, or
  // 128+N when a signal ends the wait). Where the lock cannot be had (no
  // such locks here, or the file cannot be opened, which ReadArchive then
  // reports) it goes on without one: 0.
  int Take(const std::string& archive, bool wait);

 private:
  io::Io& io_;
  io::Handle lock_ = io::kNoHandle;
};

// Writes, checks and puts the new archive in place. Reports failures on
// standard error and returns the exit code; `notes` hears what it did with
// the backup. The archive is closed before the new one takes a name (Windows
// renames no file that is open). After a failure or an interrupt nothing is changed and no
// temporary is left.
int WriteRewrite(const RewriteInput& in, const RewriteTarget& target, std::vector<std::string>* notes);

}  // namespace pakx
