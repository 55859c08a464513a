// An archive opened read-only with its directory read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/check.h"
#include "libpak/inspector.h"
#include "pakx/directory.h"
#include "pakx/io.h"
#include "libpak/names.h"

namespace pakx {

struct ArchiveFile {
  io::Io* io = nullptr;  // the seam it was opened through; every read of it goes there
  std::string path;
  io::Handle handle = io::kNoHandle;
  io::FileId id;
  Directory dir;

  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();
};

// Opens through the installed Io (a->io: what the command then uses for
// every file call), reads the directory (all of it, or with Windowed only the header
// and, when it is small, the entries: see EntryWindows); on failure reports
// it and returns kExitBadArchive (128+N when interrupted), else 0. All
// refuses a directory that runs past the end of the file or of 32-bit
// positions, before reading its entries. `through`: the installed Io when
// the command took it already, before the archive was opened (cat's
// terminal check, replace's lock), so each command takes it once.
enum class Entries { All, Windowed };
int ReadArchive(const std::string& path, ArchiveFile* a, Entries entries = Entries::All, io::Io* through = nullptr);

// The entries of an archive opened Windowed, kWindowEntries at a time, so
// memory stays flat whatever the entry count.
class EntryWindows {
 public:
  explicit EntryWindows(const ArchiveFile& a) : a_(a) {}
  // The next window into *window; empty at the end. 0 or errno.
  int Next(std::span<const Entry>* window);

 private:
  const ArchiveFile& a_;
  uint32_t next_ = 0;
  std::vector<Entry> buffer_;
};

// Entry `index` of an archive opened Windowed, read on its own (for a
// message); false when it cannot be read.
bool ReadOneEntry(const ArchiveFile& a, uint32_t index, Entry* e);

// Standard output, unless it is the archive itself (by file identity: `>>`
// or `1<>` on the archive), which is reported; 0, else the exit code.
int StandardOutputOtherThan(const ArchiveFile& a);

// Reads up to `n` bytes of the entry's data from `at` within it, clipped to
// the entry and the file. 0 or errno.
int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done);

// Answers the inspector's reads from the archive until every entry it was
// given is inspected, or an interrupt stops it (InterruptSignal() says so).
// Windows come in batches in file order; a window whose pieces fill less
// than half of it is copied piece by piece out of a mapped view, any other
// is read whole. The entries of a window that cannot be read get its errno
// in (*errors)[position], sized to the inspector's entries; 0 otherwise.
void InspectEntries(const ArchiveFile& a, Inspector& in, std::vector<int>* errors);

}  // namespace pakx
