// The pre-flight of one replacement file against the entry it replaces,
// read through the I/O seam in slices; the rules are libpak's (preflight.h).
#pragma once

#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/directory.h"
#include "libpak/preflight.h"
#include "pakx/archive_file.h"
#include "pakx/io.h"

namespace pakx {

struct ReplacementVerdict {
  std::vector<std::string> problems;  // reasons to refuse: none, and the file is accepted
  std::vector<std::string> accepted;  // audio mismatches that --force accepted
  uint32_t crc = 0;                   // CRC-32 of every byte read
  int readError = 0;                  // errno of a failed read: no verdict
};

// The entry's type, channels and rate, as `list --long` reads them. 0 or errno.
int EntryTarget(const ArchiveFile& a, const Entry& e, PreflightTarget* target);

// Reads [offset, offset + size) of `h` once, in slices: its CRC-32 and,
// with `target`, the pre-flight of those bytes as a file named `name`.
// `force` accepts audio mismatches (channels, sample rate), never a file
// that is not what it claims to be. Bytes missing at the end (a file that
// got shorter) fail the pre-flight, or with no target are a read error EIO.
ReplacementVerdict CheckBytes(io::Io& io, io::Handle h, uint64_t offset, uint64_t size, const std::string& name,
                              const PreflightTarget* target, bool force);

}  // namespace pakx
