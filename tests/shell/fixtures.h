// The archives the scenarios open.
#pragma once

#include "tests/support/pak_builder.h"

namespace e2e {

// Names that test the listing rules: an empty name, a length above 23, a
// zero byte inside the name, a length shorter than the stored characters,
// a repeated name. Data sizes all differ, so each selection shows anew.
paktest::PakBuilder NamesArchive();
std::vector<std::string> NamesArchiveRows();

// Sizes around the 1024-byte chunk, and one size derived from the next
// entry's offset (StoredSize 0).
paktest::PakBuilder ChunkArchive();

// Opened while the file is unwritable (the script makes it so).
paktest::PakBuilder ReadOnlyArchive();

}  // namespace e2e
