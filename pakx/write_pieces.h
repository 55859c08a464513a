// A new file made of pieces (libpak/pieces.h) written into a temporary:
// old ranges and replacements through the kernel's copy where it can
// (copy.h), new bytes as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/pieces.h"
#include "libpak/preflight.h"
#include "pakx/io.h"
#include "pakx/output/temp_file.h"

namespace pakx {

struct ReplacementFile {
  std::string path;
  io::Handle handle = io::kNoHandle;
  uint64_t size = 0;
  uint64_t offset = 0;  // where its bytes start in the file (a member of a mod's zip)
  // What its bytes were when they were checked: the bytes copied into the
  // new archive must have the same CRC-32 and pass the same pre-flight, or
  // the file changed in between and nothing is changed.
  uint32_t crc = 0;
  std::optional<PreflightTarget> type;  // none: not checked (the entry's type is unknown)
  bool force = false;                   // channel and rate mismatches accepted
};

// Where the pieces' bytes come from: the old file (Old) and the
// replacements (Replacement k: files[k]).
struct PieceSources {
  io::Handle old = io::kNoHandle;
  std::string oldPath;
  const std::vector<ReplacementFile>* files = nullptr;

  io::Handle HandleOf(const Piece& p) const {
    return p.kind == Piece::Kind::Old ? old : (*files)[p.replacement].handle;
  }
  const std::string& PathOf(const Piece& p) const {
    return p.kind == Piece::Kind::Old ? oldPath : (*files)[p.replacement].path;
  }
  uint64_t FromOf(const Piece& p) const { return p.kind == Piece::Kind::Old ? p.from : (*files)[p.replacement].offset; }
};

// Writes `pieces` in order into `out`, from its start. `written(upTo)`
// hears, block by block, that the first upTo bytes of `out` are complete.
// A write failure is "cannot <writeVerb> '<outPath>'" ("write the new
// archive"); else nothing, or the failure: "cannot read
// '<source>'", "'<source>' got shorter while it was read", or an interrupt.
std::optional<WriteFailure> WritePieces(io::Io& io, std::span<const Piece> pieces, const PieceSources& from,
                                        io::Handle out, const std::string& writeVerb, const std::string& outPath,
                                        const std::function<void(uint64_t upTo)>& written);

}  // namespace pakx
