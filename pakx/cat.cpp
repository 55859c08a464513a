// `pakx cat`: the raw bytes of one entry to standard output.
#include "pakx/archive_file.h"
#include "pakx/check.h"
#include "pakx/commands.h"
#include "pakx/copy.h"
#include "pakx/report.h"
#include "pakx/select.h"

namespace pakx {

int RunCat(const std::string& archive, const std::string& selector, CodePage cp) {
  io::Io& io = io::Current();
  ArchiveFile a;
  if (const int code = OpenArchive(archive, &a)) return code;
  const Selection sel = Select(a.dir, {selector}, cp);
  if (!sel.unmatched.empty()) {
    Error("no entry matches '" + selector + "'");
    return kExitUsage;
  }
  if (sel.positions.size() != 1) {
    Error("'" + selector + "' matches " + std::to_string(sel.positions.size()) + " entries; cat takes exactly one");
    return kExitUsage;
  }
  const Entry& e = a.dir.entries[sel.positions[0]];
  if (const std::string defect = EntryDefect(e, a.dir.fileSize); !defect.empty()) {
    Error(EntryLabel(e, cp) + ": " + defect);
    return kExitPartial;
  }
  io::Handle out = io::kNoHandle;
  int err = io.StdHandle(io::Std::Out, &out);
  io::FileId outId;
  if (err == 0 && io.Stat(out, nullptr, &outId) == 0 && outId == a.id) {
    Error("refusing to write into the archive '" + a.path + "' itself");
    return kExitPartial;
  }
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
    case CopyStatus::Interrupted: return 128 + r.err;
  }
  return kExitPartial;
}

}  // namespace pakx
