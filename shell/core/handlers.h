// The three event handlers of the window program: list the archive, look up
// the selected entry's size, copy the entry out. Each runs to completion,
// opens what it needs, closes it and returns; the first failing file
// operation ends the program (fatal.h).
#pragma once

#include <cstdint>
#include <string>

#include "shell/core/window_port.h"

namespace pak {

inline constexpr int kChunkSize = 1024;

inline constexpr const char kNotAPakFile[] = "Not a pak file";
inline constexpr const char kCannotSaveOverArchive[] = "Cannot save over the archive";
inline constexpr const char kFilesInArchiveSuffix[] = " files in archive";
inline constexpr const char kFileSizePrefix[] = "Current file size ";

// Offset and size of the entry looked up last; both 0 at start.
struct SelectedEntryRecord {
  int32_t offset = 0;
  int32_t size = 0;
};
extern SelectedEntryRecord SelectedEntry;

void OpenArchive(WindowPort& window);
void SelectEntry(WindowPort& window);
void SaveEntry(WindowPort& window);

// "12 files in archive", "Current file size -5".
std::string FileCountText(int32_t entryCount);
std::string FileSizeText(int32_t size);

// Puts the program-wide state back to how it is at start. For tests and the
// fuzzer, which run many sessions in one process.
void ResetHandlerState();

}  // namespace pak
