// An archive opened read-only with its directory read.
#pragma once

#include <string>

#include "pakx/directory.h"
#include "pakx/io.h"
#include "pakx/names.h"

namespace pakx {

struct ArchiveFile {
  std::string path;
  io::Handle handle = io::kNoHandle;
  io::FileId id;
  Directory dir;

  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();
};

// Opens, reads the directory; on failure reports it and returns
// kExitBadArchive, else 0.
int OpenArchive(const std::string& path, ArchiveFile* a);

// "entry 7 'name'", for messages.
std::string EntryLabel(const Entry& e, CodePage cp);

// Reads up to `n` bytes of the entry's data from `at` within it, clipped to
// the entry and the file. 0 or errno.
int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done);

}  // namespace pakx
