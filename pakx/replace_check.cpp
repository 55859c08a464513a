#include "pakx/replace_check.h"

#include "libpak/audio.h"
#include "libpak/check.h"
#include "pakx/io.h"
#include "pakx/report.h"

namespace pakx {

std::vector<std::string> CheckReplacement(const ArchiveFile& a, const Entry& e, const ReplacementFile& file,
                                          bool /*force*/, CodePage cp) {
  std::vector<std::string> problems;
  unsigned char entryHead[kTypeProbeSize], fileHead[kTypeProbeSize];
  std::size_t entryGot = 0, fileGot = 0;
  if (const int err = ReadEntryBytes(a, e, 0, entryHead, sizeof entryHead, &entryGot)) {
    problems.push_back(CannotMessage("read", a.path, err));
    return problems;
  }
  if (const int err = io::ReadFully(io::Current(), file.handle, fileHead, sizeof fileHead, 0, &fileGot)) {
    problems.push_back(CannotMessage("read", file.path, err));
    return problems;
  }
  const ContentType was = DetectType({entryHead, entryGot}), now = DetectType({fileHead, fileGot});
  if (was != now)
    problems.push_back("'" + file.path + "': " + std::string(TypeName(now)) + ", the entry it replaces (" +
                       EntryLabel(e, cp) + ") is " + std::string(TypeName(was)));
  return problems;
}

}  // namespace pakx
