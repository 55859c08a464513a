/*
 * Walks an archive's directory window by window, inspects the picked entries and hands each window
 * to a callback until the directory ends, a read fails or the callback stops.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/inspected_windows.h"

#include <optional>

#include "pakx/report.h"

namespace pakx {

int ReportArchiveProblems(const ArchiveFile& a) {
  for (const std::string& p : a.dir.problems) Error("'" + a.path + "': " + p);
  return a.dir.problems.empty() ? kExitOk : kExitPartial;
}

bool ForEachInspectedWindow(const ArchiveFile& a, Inspector::Depth depth,
                            const std::function<bool(const InspectedWindow&)>& each, const ChooseEntries& choose) {
  EntryWindows windows(a);
  std::vector<uint32_t> chosen;
  std::vector<int> readErrors;
  for (;;) {
    std::span<const Entry> window;
    if (const int err = windows.Next(&window)) {
      Error(CannotMessage("read", a.path, err));
      return false;
    }
    if (window.empty()) return true;
    std::optional<Inspector> inspector;
    if (choose) {
      chosen.clear();
      choose(window, &chosen);
      inspector.emplace(window, chosen, a.dir.fileSize, depth);
    } else {
      inspector.emplace(window, a.dir.fileSize, depth);
    }
    // Sized by the window, not by chosen, because errors are looked up by window position;
    // refilling with 0 drops those of the previous window.
    readErrors.assign(window.size(), 0);
    InspectEntries(a, *inspector, &readErrors);
    // The struct only borrows these locals, which the next round overwrites, so the callback must
    // copy what it keeps.
    if (!each({window, choose ? &chosen : nullptr, *inspector, readErrors})) return true;
  }
}

}  // namespace pakx
