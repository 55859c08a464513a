// The pass over the directory that list, extract and soundtrack make:
// window by window, each window read, inspected (libpak's inspector
// answered with reads), then handed to the command; and the archive's own
// problems, said once before.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/inspector.h"
#include "pakx/archive_file.h"

namespace pakx {

// Each of the archive's problems (its directory's header) on a line of its
// own; kExitPartial if there is any, else kExitOk.
int ReportArchiveProblems(const ArchiveFile& a);

// One window of the directory, inspected.
struct InspectedWindow {
  std::span<const Entry> entries;
  const std::vector<uint32_t>* chosen;  // the positions inspected, in order; nullptr: every entry
  const Inspector& inspector;           // asked by position in the window
  const std::vector<int>& readErrors;   // by position: the errno of a read the inspector needed, or 0
};

// Picks the entries of a window to inspect, as positions within it.
using ChooseEntries = std::function<void(std::span<const Entry> window, std::vector<uint32_t>* positions)>;

// The windows of an archive opened Windowed, each inspected to `depth`
// (only the entries `choose` picks, if given) and handed to `each`, which
// returns false to stop. A window that cannot be read is said ("cannot
// read ARCHIVE") and ends the pass: false then, else true.
bool ForEachInspectedWindow(const ArchiveFile& a, Inspector::Depth depth,
                            const std::function<bool(const InspectedWindow&)>& each, const ChooseEntries& choose = {});

}  // namespace pakx
