// The output folder: as the writers share it (OutputFolder: its handle,
// the stem of temporary names, what its file system turned down so far),
// as the extract plan sees it (FolderLookup), and the one rule that tells
// the archive seen through another name from another file (SameFileAs).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/extract_plan.h"
#include "pakx/archive_file.h"
#include "pakx/io.h"

namespace pakx {

// Shared by every writer thread. The capabilities start true and turn
// false once the file system refuses: nothing asks it twice.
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

// Whether the file `h` is the archive seen through another name: the same
// identity, or (identities are not to be trusted everywhere: a FUSE folder
// without use_ino gives each spelling of a name its own inode) the same
// size and times to the nanosecond and the same first and last 64 KiB.
// 0 or errno.
int SameFileAs(io::Io& io, const ArchiveFile& a, io::Handle h, bool* same);

// The output folder as the plan sees it. A folder that is not there yet
// holds nothing; it is made only if the case question needs it.
class FolderLookup final : public NameLookup {
 public:
  FolderLookup(io::Io& io, const std::string& path, const ArchiveFile& archive)
      : io_(io), path_(path), archive_(archive) {}
  ~FolderLookup() override;
  // 0, or the errno of a folder that cannot be opened (not ENOENT).
  int Open();
  // Makes the folder unless it is there; 0 or errno.
  int Make();
  io::Handle dir() const { return dir_; }
  // Removes again the folders Make() made, when nothing is written after all
  // (the case question needed the folder, then the plan wrote nothing).
  void Unmake();

  // The archive by SameFileAs's rule: the name must not be written through
  // a second spelling of the archive's. Its identity and stamp are read
  // without opening it; only a file stamped as the archive is opened and
  // its bytes compared (a link or special file stamped alike is left alone).
  int Find(const std::string& name, Found* found) override;
  // Asks the folder itself: a probe file gets its own name as content; a
  // second spelling of its name either finds nothing, or the same file (by
  // identity, or where identities differ for each spelling, by reading the
  // content back through it).
  int FoldsCase(bool* folds) override;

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
