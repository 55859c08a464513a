// A mod's zip in memory, read as pakx reads one from the disk, and laid
// out as pakx writes one: what the mod fuzzer and its seeds share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libpak/crc32.h"
#include "libpak/mod_format.h"
#include "libpak/mod_read.h"
#include "libpak/zip_read.h"
#include <algorithm>

namespace fuzzmod {

// Read as pakx reads a mod: the ranges the reader asks for, cut short
// where the input ends.
inline libpak::ModReader ReadMod(std::span<const unsigned char> file) {
  libpak::ModReader r(file.size());
  while (const auto want = r.Wanted()) {
    const uint64_t at = std::min<uint64_t>(want->at, file.size());
    r.Give(file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(std::min<uint64_t>(want->size, file.size() - at))));
  }
  return r;
}

// The zip ModZipPieces lays out, with `tracks[k]` as change k's bytes.
inline std::vector<unsigned char> Build(const std::vector<libpak::Piece>& pieces,
                                        const std::vector<std::vector<unsigned char>>& tracks) {
  std::vector<unsigned char> out;
  for (const libpak::Piece& p : pieces) {
    const std::vector<unsigned char>& from = p.kind == libpak::Piece::Kind::Bytes ? p.bytes : tracks[p.replacement];
    out.insert(out.end(), from.begin(), from.end());
  }
  return out;
}

}  // namespace fuzzmod
