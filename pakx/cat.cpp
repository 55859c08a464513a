// `pakx cat`: the raw bytes of one entry to standard output.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/archive_file.h"
#include "libpak/check.h"
#include "pakx/commands.h"
#include "pakx/copy.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"
#include "libpak/select.h"

namespace pakx {

int RunCat(const std::string& archive, const std::string& selector, CodePage cp) {
  // Audio bytes would only garble a terminal, as gzip -c refuses to.
  io::Io& io = io::Current();
  // A failing StdHandle is passed over here, since StandardOutputOtherThan asks for the handle
  // again and reports it.
  if (io::Handle h = io::kNoHandle; io.StdHandle(io::StdStream::Output, &h) == 0 && io.IsTerminal(h)) {
    Error("standard output is a terminal; redirect it to a file or a player");
    return kExitUsage;
  }
  ArchiveFile a;
  if (const int code = ReadArchive(archive, &a, Entries::Windowed, &io)) return code;
  // The directory window by window, keeping the first match.
  Selector select(std::vector<std::string>{selector}, cp);
  EntryWindows windows(a);
  std::vector<uint32_t> chosen;
  uint64_t matches = 0;
  Entry e;
  for (;;) {
    // Asked before each window, so a signal also ends the walk through a long directory.
    if (const int sig = InterruptSignal()) return 128 + sig;
    std::span<const Entry> window;
    if (const int err = windows.Next(&window)) {
      Error(CannotMessage("read", a.path, err));
      return kExitBadArchive;
    }
    if (window.empty()) break;
    chosen.clear();
    select.Add(window, &chosen);
    // Chosen holds directory indexes while the window counts from 0: in a window starting at entry
    // 4096, index 4100 is window[4]. The entry is copied because the next call to Next() may
    // refill the buffer behind the window.
    if (matches == 0 && !chosen.empty()) e = window[chosen[0] - window.front().index];
    // Counting goes on past the first match so that the message below can give the full number.
    matches += chosen.size();
  }
  if (matches == 0) {
    Error(NoMatchMessage(select.Misses().at(0)));
    return kExitUsage;
  }
  if (matches != 1) {
    Error("'" + selector + "' matches " + std::to_string(matches) + " entries; cat takes exactly one");
    return kExitUsage;
  }
  // The casts to uint64_t below rely on this test: a size of -1 let through would turn into
  // 18446744073709551615.
  if (const std::string defect = EntryDefect(e, a.dir.fileSize); !defect.empty()) {
    Error(EntryLabel(e, cp) + ": " + defect);
    return kExitPartial;
  }
  if (const int code = StandardOutputOtherThan(a)) return code;
  io::Handle out = io::kNoHandle;
  // The result can be ignored: StandardOutputOtherThan has just got this handle through the same
  // Io, or the command has returned.
  io.StdHandle(io::StdStream::Output, &out);
  Copier copier(io);
  const CopyResult r = copier.Copy(a.handle, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.size), out);
  switch (r.status) {
    case CopyStatus::Done: return kExitOk;
    case CopyStatus::ReadFailed: Error(CannotMessage("read", a.path, r.err)); break;
    case CopyStatus::WriteFailed: Error(CannotMessage("write", "standard output", r.err)); break;
    case CopyStatus::EndsEarly:
      Error(EntryLabel(e, cp) + ": the archive ends after " + std::to_string(r.copied) + " of " +
            std::to_string(e.size) + " bytes");
      break;
    // Here err carries the signal number, not an errno: 2 gives exit code 130.
    case CopyStatus::Interrupted: return 128 + r.err;
  }
  return kExitPartial;
}

}  // namespace pakx
