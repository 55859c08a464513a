// A mod file read from the disk: its zip checked member by member, its
// manifest read, and each change's track found (libpak/zip_read.h,
// libpak/mod_format.h).
#pragma once

#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/mod_format.h"
#include "libpak/zip_read.h"
#include "pakx/io.h"

namespace pakx {

struct ModFile {
  std::string path;
  io::Handle handle = io::kNoHandle;
  uint64_t size = 0;
  ModManifest manifest;
  std::vector<ZipMember> tracks;  // tracks[k]: the member of manifest.changes[k]

  ModFile() = default;
  ModFile(const ModFile&) = delete;
  ModFile& operator=(const ModFile&) = delete;
  ModFile(ModFile&& o) noexcept;
  ~ModFile();
};

// Opens and checks `path`: "" or the first problem, a whole sentence
// naming the file ("'x.zip' is not a zip file (...)").
std::string OpenMod(io::Io& io, const std::string& path, ModFile* mod);

// Reads track k once: its CRC-32 and SHA-256 must be the manifest's (and
// the zip's). "" or the problem; *readError the errno of a failed read.
std::string CheckTrack(io::Io& io, const ModFile& mod, std::size_t k, int* readError);

// Closes a folder handle when it goes out of scope.
struct DirCloser {
  io::Io& io;
  io::Handle h;
  ~DirCloser() { io.CloseDir(h); }
};

// What mod apply and rebuild do first, as replace does: the lock (unless
// only looking: dry run), the archive read whole, its size and times.
// 0, or the exit code, reported.
struct ArchiveFile;
class ArchiveLock;
int OpenToChange(const std::string& path, bool wait, bool dryRun, ArchiveLock* lock, ArchiveFile* a,
                 io::FileStamp* stamp);

// -o of a command that writes a new file: one that is not there yet. 0 or
// the exit code, reported.
int CheckNewOutput(io::Io& io, const std::string& output);

}  // namespace pakx
