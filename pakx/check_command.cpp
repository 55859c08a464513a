// `pakx check`: every structural problem, one line each.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/archive_file.h"
#include "libpak/check.h"
#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

namespace {
// The directory of an archive opened Windowed, for CheckEntries.
class ArchiveSource final : public EntrySource {
 public:
  // Keeps a reference only, so the archive must stay open as long as the source is used.
  explicit ArchiveSource(const ArchiveFile& a) : a_(a) {}
  int Read(uint32_t first, uint32_t n, std::vector<Entry>* out) override {
    if (a_.dir.entries.size() == a_.dir.usable) {
      // All read already.
      const std::size_t from = std::min<std::size_t>(first, a_.dir.usable);
      // Both ends are clamped to the usable entries: of 10 entries, first 8 and n 5 give 8 and 9,
      // and a first past the end gives an empty result.
      const std::size_t to = std::min<std::size_t>(from + n, a_.dir.usable);
      out->assign(a_.dir.entries.begin() + static_cast<std::ptrdiff_t>(from),
                  a_.dir.entries.begin() + static_cast<std::ptrdiff_t>(to));
      return 0;
    }
    return ReadEntries(*a_.io, a_.handle, a_.dir, first, n, out);
  }

 private:
  const ArchiveFile& a_;
};
}  // namespace

int RunCheck(const std::string& archive, CodePage cp) {
  ArchiveFile a;
  if (const int code = ReadArchive(archive, &a, Entries::Windowed)) return code;
  // Has to come before any output: with standard output appended to the archive, the findings
  // would be written into it.
  if (const int code = StandardOutputOtherThan(a)) return code;
  Output out;
  uint64_t findings = 0;
  ArchiveSource source(a);
  const int err = libpak::CheckEntries(
      a.dir, source, cp,
      [&](const Finding& f) {
        out.Put(f.message);
        out.Put("\n");
        ++findings;
      },
      [] { return InterruptSignal() != 0; });
  // Findings gathered so far still go out, but the result of that flush is ignored because the
  // interrupt decides the exit code.
  if (err < 0 || InterruptSignal() != 0) {
    out.Flush();
    return 128 + InterruptSignal();
  }
  if (err != 0) {
    // Flushed first so that the findings already made come out ahead of the error message.
    out.Flush();
    Error(CannotMessage("read", a.path, err));
    return kExitPartial;
  }
  if (findings == 0)
    out.Put("'" + a.path + "': " + std::to_string(a.dir.usable) + " entries, no problems\n");
  else
    out.Put("'" + a.path + "': " + std::to_string(findings) + " problem" + (findings == 1 ? "" : "s") + "\n");
  // The exit code waits for this flush, since a failed write must turn even a result without
  // problems into kExitPartial.
  const int flushed = out.Flush();
  if (const int sig = InterruptSignal()) return 128 + sig;  // a write it cut short is no failure
  if (flushed != 0) {
    Error(CannotMessage("write", "standard output", flushed));
    return kExitPartial;
  }
  return findings == 0 ? kExitOk : kExitPartial;
}

}  // namespace pakx
