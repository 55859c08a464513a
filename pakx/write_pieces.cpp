/*
 * Builds one output from a list of pieces, either writing a piece's in-memory bytes or copying a
 * range from a source handle, and returns at the first failure without undoing what was already
 * written.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/write_pieces.h"

#include "pakx/copy.h"
#include "pakx/interrupt.h"

namespace pakx {

std::optional<WriteFailure> WritePieces(io::Io& io, std::span<const Piece> pieces, const PieceSources& from,
                                        io::Handle out, const std::string& writeVerb, const std::string& outPath,
                                        const std::function<void(uint64_t)>& written) {
  Copier copier(io);
  uint64_t at = 0;
  // Adds each block to the running offset, so the listener hears a position in the whole output.
  const std::function<void(uint64_t)> onBytes = [&](uint64_t n) { written(at += n); };
  for (const Piece& p : pieces) {
    if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    if (p.kind == Piece::Kind::Bytes) {
      int signal = 0;
      const int err = io::WriteFully(io, out, p.bytes.data(), p.bytes.size(), nullptr, &signal);
      // Tested before err, so an interrupted write is reported as an interrupt whatever err holds.
      if (signal != 0) return WriteFailure::Interrupted(signal);
      if (err != 0) return WriteFailure::Cannot(writeVerb, outPath, err);
      written(at += p.bytes.size());
      continue;
    }
    const uint64_t pieceStart = at;
    const CopyResult r = copier.Copy(from.HandleOf(p), from.FromOf(p), p.size, out, onBytes, at);
    switch (r.status) {
      case CopyStatus::Done: break;
      // Here r.err carries the signal number, not an error code.
      case CopyStatus::Interrupted: return WriteFailure::Interrupted(r.err);
      case CopyStatus::WriteFailed: return WriteFailure::Cannot(writeVerb, outPath, r.err);
      case CopyStatus::ReadFailed: return WriteFailure::Cannot("read", from.PathOf(p), r.err);
      case CopyStatus::EndsEarly:
        return WriteFailure::Said("'" + from.PathOf(p) + "' got shorter while it was read");
    }
    // Set, not added: onBytes has already moved it. With 10 bytes from 100, adding again would
    // give 120 instead of 110.
    at = pieceStart + p.size;
  }
  return std::nullopt;
}

}  // namespace pakx
