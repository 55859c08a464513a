// `pakx check`: every structural problem, one line each.
#include "pakx/archive_file.h"
#include "pakx/check.h"
#include "pakx/commands.h"
#include "pakx/report.h"

namespace pakx {

int RunCheck(const std::string& archive, CodePage cp) {
  ArchiveFile a;
  if (const int code = OpenArchive(archive, &a)) return code;
  const std::vector<Finding> findings = Check(a.dir, cp);
  Output out;
  for (const Finding& f : findings) out.Put(f.message + "\n");
  if (findings.empty())
    out.Put("'" + a.path + "': " + std::to_string(a.dir.entries.size()) + " entries, no problems\n");
  else
    out.Put("'" + a.path + "': " + std::to_string(findings.size()) + " problem" + (findings.size() == 1 ? "" : "s") +
            "\n");
  if (const int err = out.Flush()) {
    Error(CannotMessage("write", "standard output", err));
    return kExitPartial;
  }
  return findings.empty() ? kExitOk : kExitPartial;
}

}  // namespace pakx
