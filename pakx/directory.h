// Reading the archive's directory through pakx's I/O seam; the decoding is
// libpak's.
#pragma once

#include <cstdint>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/directory.h"
#include "pakx/io.h"

namespace pakx {

// Reads the header of an open archive: everything of a Directory, and its
// entries only when they fit in the first read (64 KiB) of the file.
// Returns 0 or the errno of a failed read.
int ReadDirectoryHead(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out);
// Reads entries [first, first + n) of `dir` (clipped to dir.usable) in one
// read. Fewer when the file shrank meanwhile. 0 or errno.
int ReadEntries(io::Io& io, io::Handle archive, const Directory& dir, uint32_t first, uint32_t n,
                std::vector<Entry>* out);
// The usable entries that ReadDirectoryHead left unread, appended to
// out->entries. 0 or errno.
int ReadRemainingEntries(io::Io& io, io::Handle archive, Directory* out);
// Header and every usable entry. 0 or errno.
int ReadDirectory(io::Io& io, io::Handle archive, uint64_t fileSize, Directory* out);

}  // namespace pakx
