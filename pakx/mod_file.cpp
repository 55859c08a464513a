#include "pakx/mod_file.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "libpak/crc32.h"
#include "libpak/names.h"
#include "libpak/sha256.h"
#include "pakx/archive_file.h"
#include "pakx/report.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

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
  if (err != ENOENT && err != ENOSYS) {
    Error(CannotMessage("read", output, err) + "; nothing was written");
    return kExitUsage;
  }
  return 0;
}

std::string Hex32(uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 15];
  return s;
}

ModFile::ModFile(ModFile&& o) noexcept
    : path(std::move(o.path)), handle(o.handle), size(o.size), manifest(std::move(o.manifest)),
      tracks(std::move(o.tracks)) {
  o.handle = io::kNoHandle;
}

ModFile::~ModFile() {
  if (handle != io::kNoHandle) io::Current().Close(handle);
}

std::string OpenMod(io::Io& io, const std::string& path, ModFile* mod) {
  mod->path = path;
  const std::string shown = "'" + path + "'";
  io::FileType type = io::FileType::Regular;
  if (io.TypeOf(path, &type) == 0 && type != io::FileType::Regular && type != io::FileType::Link)
    return shown + " is " + io::FileTypeText(type) + ", not a mod file";
  if (const int err = io.OpenRead(path, &mod->handle)) {
    mod->handle = io::kNoHandle;
    return CannotMessage("open", path, err);
  }
  if (const int err = io.Stat(mod->handle, &mod->size, nullptr)) return CannotMessage("read", path, err);
  std::vector<unsigned char> bytes;
  const uint64_t tail = std::min<uint64_t>(mod->size, kZipTailWanted);
  if (const int err = ReadRange(io, mod->handle, mod->size - tail, tail, &bytes)) return CannotMessage("read", path, err);
  if (bytes.size() != tail) return shown + " got shorter while it was read";
  ZipEnd end = ParseZipEnd(bytes, mod->size);
  if (end.problem.empty() && end.zip64) {
    if (const int err = ReadRange(io, mod->handle, end.zip64At, kZip64EndSize, &bytes)) return CannotMessage("read", path, err);
    ParseZip64End(bytes, mod->size, &end);
  }
  if (!end.problem.empty()) return shown + " " + end.problem;
  if (end.directorySize > 64u << 20) return shown + " has a central directory of more than 64 MiB; no mod needs one";
  if (const int err = ReadRange(io, mod->handle, end.directory, end.directorySize, &bytes))
    return CannotMessage("read", path, err);
  ZipListing listing = ParseZipDirectory(bytes, end, mod->size);
  if (!listing.problems.empty()) return shown + ": " + listing.problems[0];
  for (ZipMember& m : listing.members) {
    const uint64_t n = std::min<uint64_t>(kZipLocalHeaderMax, mod->size - std::min(mod->size, m.header));
    if (const int err = ReadRange(io, mod->handle, m.header, std::min<uint64_t>(n, 30 + 2 * 65535), &bytes))
      return CannotMessage("read", path, err);
    if (const std::string why = ParseZipLocalHeader(bytes, mod->size, end.directory, &m); !why.empty())
      return shown + ": " + why;
  }
  if (const std::string why = ZipOverlaps(listing.members, end); !why.empty()) return shown + ": " + why;
  const ZipMember* manifest = nullptr;
  std::map<std::string, const ZipMember*> byName;
  for (const ZipMember& m : listing.members) {
    if (m.name == kModManifestName) manifest = &m;
    else byName[m.name] = &m;
  }
  if (manifest == nullptr) return shown + " is not a mod: it holds no " + kModManifestName;
  if (manifest->size > kModManifestMax)
    return shown + "'s " + kModManifestName + " is " + Amount(manifest->size) + "; a mod's is at most " +
           Amount(kModManifestMax) + " (it was not read)";
  if (const int err = ReadRange(io, mod->handle, manifest->data, manifest->size, &bytes))
    return CannotMessage("read", path, err);
  if (bytes.size() != manifest->size || Crc32(0, bytes) != manifest->crc)
    return shown + "'s " + kModManifestName + " does not have the CRC-32 the zip gives it (damaged)";
  ManifestResult r = ReadModManifest({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!r.manifest) return shown + "'s " + kModManifestName + " " + r.problem;
  mod->manifest = std::move(*r.manifest);
  for (const ModChange& c : mod->manifest.changes) {
    const auto it = byName.find(c.file);
    const std::string label = "the change of entry " + std::to_string(c.index) + " '" + Printable(c.name) + "'";
    if (it == byName.end()) return shown + ": " + label + " names '" + Printable(c.file) + "', which the zip does not hold";
    if (it->second->size != c.afterSize || it->second->crc != c.afterCrc)
      return shown + ": '" + Printable(c.file) + "' has " + std::to_string(it->second->size) + " bytes and CRC " +
             Hex32(it->second->crc) + " in the zip, but " + std::to_string(c.afterSize) + " and " +
             Hex32(c.afterCrc) + " in " + kModManifestName;
    mod->tracks.push_back(*it->second);
    byName.erase(it);
  }
  if (!byName.empty())
    return shown + " holds '" + Printable(byName.begin()->first) + "', which no change of its " + kModManifestName +
           " names; a mod holds its tracks and nothing else";
  return "";
}

std::string CheckTrack(io::Io& io, const ModFile& mod, std::size_t k, int* readError) {
  *readError = 0;
  const ZipMember& m = mod.tracks[k];
  const ModChange& c = mod.manifest.changes[k];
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
