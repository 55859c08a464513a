#include "pakx/archive_file.h"

#include <algorithm>
#include <cerrno>

#include "pakx/report.h"

namespace pakx {

ArchiveFile::~ArchiveFile() {
  if (handle != io::kNoHandle) io::Current().Close(handle);  // read-only: nothing to lose
}

int OpenArchive(const std::string& path, ArchiveFile* a) {
  io::Io& io = io::Current();
  a->path = path;
  int err = io.OpenRead(path, &a->handle);
  if (err != 0) {
    a->handle = io::kNoHandle;
    Error(CannotMessage("open", path, err));
    return kExitBadArchive;
  }
  uint64_t size = 0;
  err = io.Stat(a->handle, &size, &a->id);
  if (err == 0) err = ReadDirectory(io, a->handle, size, &a->dir);
  if (err != 0) {
    Error(CannotMessage(err == EISDIR ? "open" : "read", path, err));
    return kExitBadArchive;
  }
  if (!a->dir.isPak) {
    Error("'" + path + "' is not a pak file");
    return kExitBadArchive;
  }
  return 0;
}

std::string EntryLabel(const Entry& e, CodePage cp) {
  return "entry " + std::to_string(e.index) + " '" + Printable(DecodeName(e.RawName(), cp)) + "'";
}

int ReadEntryBytes(const ArchiveFile& a, const Entry& e, uint64_t at, unsigned char* buf, std::size_t n,
                   std::size_t* done) {
  *done = 0;
  if (!e.sizeKnown || e.size < 0 || e.offset < 0) return 0;
  const uint64_t start = uint64_t(e.offset) + at;
  const uint64_t end = std::min<uint64_t>(uint64_t(e.End()), a.dir.fileSize);
  if (start >= end) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, end - start));
  return io::ReadFully(io::Current(), a.handle, buf, want, start, done);
}

}  // namespace pakx
