// A mod's zip in memory, read as pakx reads one from the disk (end record,
// zip64 end, central directory, local headers, overlaps, manifest): what
// the mod fuzzer and its seeds share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libpak/crc32.h"
#include "libpak/mod_format.h"
#include "libpak/zip_read.h"

namespace fuzzmod {

struct Read {
  std::string problem;  // "" : a mod
  pakx::ZipEnd end;
  std::vector<pakx::ZipMember> members;
  pakx::ModManifest manifest;
};

inline std::span<const unsigned char> Slice(std::span<const unsigned char> file, uint64_t at, uint64_t n) {
  if (at > file.size()) return {};
  return file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(std::min<uint64_t>(n, file.size() - at)));
}

inline Read ReadMod(std::span<const unsigned char> file) {
  Read r;
  const uint64_t size = file.size();
  const uint64_t tail = std::min<uint64_t>(size, pakx::kZipTailWanted);
  r.end = pakx::ParseZipEnd(Slice(file, size - tail, tail), size);
  if (r.end.problem.empty() && r.end.zip64) pakx::ParseZip64End(Slice(file, r.end.zip64At, pakx::kZip64EndSize), size, &r.end);
  if (!r.end.problem.empty()) return r.problem = r.end.problem, r;
  pakx::ZipListing l = pakx::ParseZipDirectory(Slice(file, r.end.directory, r.end.directorySize), r.end, size);
  if (!l.problems.empty()) return r.problem = l.problems[0], r;
  for (pakx::ZipMember& m : l.members) {
    const std::string why = pakx::ParseZipLocalHeader(Slice(file, m.header, pakx::kZipLocalHeaderMax), size,
                                                      r.end.directory, &m);
    if (!why.empty()) return r.problem = why, r;
  }
  if (const std::string why = pakx::ZipOverlaps(l.members, r.end); !why.empty()) return r.problem = why, r;
  r.members = l.members;
  for (const pakx::ZipMember& m : r.members) {
    if (m.name != pakx::kModManifestName) continue;
    if (m.size > pakx::kModManifestMax) return r.problem = "manifest too long", r;
    const auto bytes = Slice(file, m.data, m.size);
    if (pakx::Crc32(0, bytes) != m.crc) return r.problem = "manifest CRC", r;
    pakx::ManifestResult mr = pakx::ReadModManifest({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!mr.manifest) return r.problem = mr.problem, r;
    r.manifest = *mr.manifest;
    return r;
  }
  r.problem = "no manifest";
  return r;
}

// The zip ModZipPieces lays out, with `tracks[k]` as change k's bytes.
inline std::vector<unsigned char> Build(const std::vector<pakx::Piece>& pieces,
                                        const std::vector<std::vector<unsigned char>>& tracks) {
  std::vector<unsigned char> out;
  for (const pakx::Piece& p : pieces) {
    const std::vector<unsigned char>& from = p.kind == pakx::Piece::Kind::Bytes ? p.bytes : tracks[p.replacement];
    out.insert(out.end(), from.begin(), from.end());
  }
  return out;
}

}  // namespace fuzzmod
