/*
 * Opens and verifies mod files, and holds the first steps shared by commands that change an
 * archive or write a new one. OpenMod feeds a ModReader the byte ranges it asks for until the
 * manifest and the place of each track are known. CheckTrack then reads a track through the handle
 * that OpenMod left in the ModFile, and compares its sums with the manifest's. So OpenMod must
 * have returned "" first, and the ModFile, which owns the handle, must still be alive.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/mod_file.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "libpak/crc32.h"
#include "libpak/mod_read.h"
#include "libpak/names.h"
#include "libpak/sha256.h"
#include "pakx/archive_file.h"
#include "pakx/report.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

// A file that ends early is no error here: `out` shrinks to what was read. Asking for 10 bytes at
// 95 of a 100-byte file gives 5 bytes and returns 0.
int ReadRange(io::Io& io, io::Handle h, uint64_t at, uint64_t n, std::vector<unsigned char>* out) {
  out->resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  if (const int err = io::ReadFully(io, h, out->data(), out->size(), at, &got)) return err;
  out->resize(got);
  return 0;
}

}  // namespace

int OpenToChange(const std::string& path, bool wait, bool dryRun, ArchiveLock* lock, ArchiveFile* a,
                 io::FileStamp* stamp) {
  // The lock comes before the read, so that no other pakx holding to it can change the archive
  // between reading and rewriting. A dry run writes nothing and goes without.
  if (!dryRun)
    if (const int code = lock->Take(path, wait)) return code;
  if (const int code = ReadArchive(path, a, Entries::All)) return code;
  if (const int err = a->io->Stamp(a->handle, stamp)) {
    Error(CannotMessage("read", a->path, err));
    return kExitBadArchive;
  }
  return 0;
}

int CheckNewOutput(io::Io& io, const std::string& output) {
  if (output.empty()) return 0;
  io::FileType type = io::FileType::Regular;
  const int err = io.TypeOf(output, &type);
  if (err == 0) {
    Error("'" + output + "' exists; give another name with -o (nothing was written)");
    return kExitUsage;
  }
  // ENOENT is the good case: the name is free. ENOSYS means only that the question cannot be
  // answered here, so the command goes on.
  if (err != ENOENT && err != ENOSYS) {
    Error(CannotMessage("read", output, err) + "; nothing was written");
    return kExitUsage;
  }
  return 0;
}

ModFile::ModFile(ModFile&& o) noexcept
    : path(std::move(o.path)), handle(o.handle), size(o.size), manifest(std::move(o.manifest)),
      tracks(std::move(o.tracks)) {
  // Leaves the source without a handle, so that just one of the two destructors closes it.
  o.handle = io::kNoHandle;
}

ModFile::~ModFile() {
  // A ModFile keeps no Io of its own, so its handle must belong to the current one.
  if (handle != io::kNoHandle) io::Current().Close(handle);
}

std::string OpenMod(io::Io& io, const std::string& path, ModFile* mod) {
  mod->path = path;
  const std::string shown = "'" + path + "'";
  io::FileType type = io::FileType::Regular;
  // Asked before opening, since opening a FIFO could block until someone writes to it. If TypeOf
  // itself fails, OpenRead below reports the trouble.
  if (io.TypeOf(path, &type) == 0 && type != io::FileType::Regular && type != io::FileType::Link)
    return shown + " is " + io::FileTypeText(type) + ", not a mod file";
  if (const int err = io.OpenRead(path, &mod->handle)) {
    mod->handle = io::kNoHandle;
    return CannotMessage("open", path, err);
  }
  if (const int err = io.Stat(mod->handle, &mod->size, nullptr)) return CannotMessage("read", path, err);
  ModReader reader(mod->size);
  std::vector<unsigned char> bytes;
  // The reader does no I/O: it names a range, gets the bytes, and from them decides what it wants
  // next. The loop ends when it wants nothing more, whether it finished or met a problem.
  while (const auto want = reader.Wanted()) {
    if (const int err = ReadRange(io, mod->handle, want->at, want->size, &bytes)) return CannotMessage("read", path, err);
    reader.Give(bytes);
  }
  if (!reader.Problem().empty()) return shown + reader.Problem();
  mod->manifest = reader.Manifest();
  mod->tracks = reader.Tracks();
  return "";
}

std::string CheckTrack(io::Io& io, const ModFile& mod, std::size_t k, int* readError) {
  *readError = 0;
  const ZipMember& m = mod.tracks[k];
  const ModChange& c = mod.manifest.changes[k];
  // At most 1 MiB at a time: a track of 2.5 MiB takes three reads, the last of 0.5 MiB. An empty
  // track skips the loop and is judged by the sums of no bytes.
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<uint64_t>(m.size, 1u << 20)));
  uint32_t crc = 0;
  Sha256 sha;
  for (uint64_t done = 0; done < m.size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(m.size - done, buf.size()));
    std::size_t got = 0;
    if (const int err = io::ReadFully(io, mod.handle, buf.data(), want, m.data + done, &got)) {
      *readError = err;
      return CannotMessage("read", mod.path, err);
    }
    // Also keeps the loop finite: at the end of a shortened file `got` would be 0 and `done` would
    // stop growing.
    if (got != want) return "'" + mod.path + "' got shorter while it was read";
    crc = Crc32(crc, {buf.data(), got});
    sha.Update({buf.data(), got});
    done += got;
  }
  const std::string where = "'" + mod.path + "': '" + Printable(m.name) + "'";
  if (crc != c.afterCrc)
    return where + " has CRC " + Hex32(crc) + ", not the " + Hex32(c.afterCrc) + " the mod gives (damaged)";
  if (HexDigest(sha.Final()) != c.afterSha256) return where + " does not have the SHA-256 the mod gives (damaged)";
  return "";
}

}  // namespace pakx
