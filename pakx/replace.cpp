#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/replace.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "libpak/audio.h"
#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/extract_plan.h"
#include "libpak/inspector.h"
#include "libpak/output_name.h"
#include "libpak/preflight.h"
#include "libpak/rewrite_plan.h"
#include "libpak/select.h"
#include "pakx/archive_file.h"
#include "pakx/convert_stems.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/replace_check.h"
#include "pakx/report.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

constexpr std::size_t kBlock = 1u << 20;

// One replacement asked for: the entry (its position) and the file.
struct Ask {
  uint32_t entry = 0;
  std::string path;
};

// The CRC-32 of [from, from + size) of `h`. 0 or errno.
int CrcOf(io::Io& io, io::Handle h, uint64_t from, uint64_t size, uint32_t* crc) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<uint64_t>(size, kBlock)));
  *crc = 0;
  for (uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - done, kBlock));
    std::size_t got = 0;
    if (const int err = io::ReadFully(io, h, buf.data(), want, from + done, &got)) return err;
    // A short read would give the CRC of fewer bytes than were asked for, so it is turned into an
    // error.
    if (got != want) return EIO;
    *crc = Crc32(*crc, {buf.data(), got});
    done += got;
  }
  return 0;
}

// Names go through here on both sides of a comparison: with kFoldsCase, Theme.OGG in the folder
// meets theme.ogg from the plan; without it they stay different names.
std::string Key(const std::string& name) { return io::kFoldsCase ? FoldCase(name) : name; }

// SELECTOR=FILE pairs into asks; usage errors reported. A pair splits at
// its first '='; a name that holds '=' itself is reached by #N, which the
// messages say when another split would name an entry.
int AsksFromPairs(const ArchiveFile& a, const ReplaceOptions& o, std::vector<Ask>* asks) {
  for (const std::string& pair : o.pairs) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      Error("'" + pair + "' is not SELECTOR=FILE (a name, glob or #N, then '=' and the new file)");
      return kExitUsage;
    }
    const std::string selector = pair.substr(0, eq);
    const Selection s = Select(a.dir, {selector}, o.codePage);
    // The first later split whose selector names exactly one entry.
    std::string other;
    for (std::size_t k = pair.find('=', eq + 1); k != std::string::npos && k + 1 < pair.size();
         k = pair.find('=', k + 1)) {
      const Selection longer = Select(a.dir, {pair.substr(0, k)}, o.codePage);
      if (longer.positions.size() != 1) continue;
      const Entry& e = a.dir.entries[longer.positions[0]];
      other = EntryLabel(e, o.codePage) + " with '" + pair.substr(k + 1) + "'; SELECTOR=FILE splits at the first "
              "'=', so name that entry as '#" + std::to_string(e.index) + "=" + pair.substr(k + 1) + "'";
      break;
    }
    if (s.positions.empty()) {
      // The hints extract gives a selector that matches nothing.
      Selector near({selector}, o.codePage);
      std::vector<uint32_t> none;
      near.Add(a.dir.entries, &none);
      const std::vector<Selector::Miss> misses = near.Misses();
      const std::string hint = misses.empty() || misses[0].hint.empty() ? "" : "; " + misses[0].hint;
      Error("no entry matches '" + selector + "'" + hint + (other.empty() ? "" : "; '" + pair + "' may mean " + other) +
            "; nothing was changed");
      return kExitUsage;
    }
    if (!other.empty()) {
      Error("'" + pair + "' may mean " + EntryLabel(a.dir.entries[s.positions[0]], o.codePage) + " with '" +
            pair.substr(eq + 1) + "' or " + other + "; nothing was changed");
      return kExitUsage;
    }
    if (s.positions.size() > 1) {
      Error("'" + selector + "' matches " + std::to_string(s.positions.size()) +
            " entries; a replacement takes exactly one (#N names entry N)");
      return kExitUsage;
    }
    asks->push_back({s.positions[0], pair.substr(eq + 1)});
  }
  return 0;
}

// The names `extract` gives the entries it writes a file for, their types
// found as extract finds them; 0 or the exit code, the error said.
int ExtractedNames(const ArchiveFile& a, const ReplaceOptions& o, std::vector<PlanRow>* candidates) {
  std::vector<uint32_t> written;  // extract writes no file for an entry with a defect
  for (uint32_t p = 0; p < a.dir.entries.size(); ++p)
    if (EntryDefect(a.dir.entries[p], a.dir.fileSize).empty()) written.push_back(p);
  Inspector inspector(a.dir.entries, written, a.dir.fileSize, Inspector::Depth::Type);
  std::vector<int> errors(a.dir.entries.size(), 0);
  InspectEntries(a, inspector, &errors);
  if (const int sig = InterruptSignal()) return 128 + sig;
  for (const uint32_t p : written) {
    if (errors[p] != 0) {
      Error(CannotMessage("read", a.path, errors[p]));
      return kExitBadArchive;
    }
    const Entry& e = a.dir.entries[p];
    candidates->push_back({OutputName(e, NamingType(inspector, p), o.codePage), e.index});
  }
  return 0;
}

// The files of a folder that `extract` wrote, matched to entries by the
// names extract gives them; what does not match is listed.
int AsksFromFolder(const ArchiveFile& a, const ReplaceOptions& o, std::vector<Ask>* asks, Output* out,
                   std::size_t* unmatched) {
  io::Io& io = *a.io;
  std::vector<std::string> names;
  if (const int err = io.ListDir(o.fromDir, &names)) {
    Error(CannotMessage("read", o.fromDir, err));
    return kExitUsage;
  }
  std::set<std::string> present;
  for (const std::string& n : names)
    if (!n.empty() && n[0] != '.') present.insert(Key(n));  // extract never writes a name with a leading dot
  std::vector<PlanRow> candidates;
  if (const int code = ExtractedNames(a, o, &candidates)) return code;
  // The names `extract` gives into an empty folder of this system.
  const Plan plan = PlanIntoEmptyFolder(candidates, io::kFoldsCase);
  // Entries that share a name: `extract --rename` gives the later ones
  // numbered names, --overwrite and --skip-existing one file for all. Only
  // a numbered name in the folder says which entry the shared one is.
  std::map<std::string, std::vector<std::size_t>> sharing;  // by the name, rows in entry order
  for (std::size_t i = 0; i < candidates.size(); ++i) sharing[Key(candidates[i].name)].push_back(i);
  std::set<std::string> used;
  std::vector<bool> unknown(plan.rows.size(), false);
  for (const auto& [key, rows] : sharing) {
    if (rows.size() < 2 || !present.count(key)) continue;
    bool numbered = false;
    for (std::size_t k = 1; k < rows.size(); ++k) numbered = numbered || present.count(Key(plan.rows[rows[k]].name));
    if (numbered) continue;
    std::string labels;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      unknown[rows[k]] = true;
      labels += (k == 0 ? "" : k + 1 == rows.size() ? " and " : ", ") +
                EntryLabel(a.dir.entries[plan.rows[rows[k]].position], o.codePage);
    }
    used.insert(key);
    const Entry& first = a.dir.entries[plan.rows[rows[0]].position];
    out->Put(labels + " share the file name '" + candidates[rows[0]].name + "', and '" + o.fromDir +
             "' holds one file of that name (extract --overwrite or --skip-existing): which entry it holds "
             "cannot be told, so they are kept as they are; replace one by its number, as '#" +
             std::to_string(first.index) + "=FILE'\n");
  }
  // Besides its own name, an entry takes a file of its stem in another
  // format (theme_a.flac for theme_a.ogg), converted; two files of one
  // stem are refused by name.
  std::map<std::string, std::vector<std::string>> byStem;
  for (const std::string& n : names)
    if (!n.empty() && n[0] != '.') byStem[Key(Stem(n))].push_back(n);
  std::map<std::string, std::size_t> entryStems;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) ++entryStems[Key(Stem(plan.rows[i].name))];
  bool collided = false;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const PlanRow& row = plan.rows[i];
    if (unknown[i]) continue;
    const std::string key = Key(row.name);
    const std::string stemKey = Key(Stem(row.name));
    std::vector<std::string> sameStem;
    for (const std::string& n : byStem[stemKey])
      if (!used.count(Key(n)) && (Key(n) == key || entryStems[stemKey] == 1)) sameStem.push_back(n);
    if (sameStem.size() > 1) {
      std::sort(sameStem.begin(), sameStem.end());
      std::string list;
      for (std::size_t k = 0; k < sameStem.size(); ++k)
        list += (k == 0 ? "" : k + 1 == sameStem.size() ? " and " : ", ") + std::string("'") +
                Printable(ValidUtf8(io::JoinPath(o.fromDir, sameStem[k]))) + "'";
      Error(list + " have the name of " + EntryLabel(a.dir.entries[row.position], o.codePage) +
            " but for the extension; keep one of them in the folder");
      for (const std::string& n : sameStem) used.insert(Key(n));
      collided = true;
      continue;
    }
    if (sameStem.empty()) {
      out->Put(EntryLabel(a.dir.entries[row.position], o.codePage) + ": no file '" + row.name + "' in '" + o.fromDir +
               "'; kept as it is\n");
      continue;
    }
    used.insert(Key(sameStem[0]));
    asks->push_back({row.position, io::JoinPath(o.fromDir, sameStem[0])});
  }
  if (collided) {
    out->Flush();
    Error("nothing was changed");
    return kExitPartial;
  }
  std::vector<std::string> entryNames;
  for (const PlanRow& row : plan.rows) entryNames.push_back(row.name);
  for (const std::string& n : names) {
    if (n.empty() || n[0] == '.' || used.count(Key(n))) continue;
    ++*unmatched;
    // Shown as `list` shows names: a newline in a file name starts no line.
    const std::string near = NearestName(n, entryNames);
    out->Put("'" + Printable(ValidUtf8(io::JoinPath(o.fromDir, n))) + "': no entry has this name; " +
             (near.empty() ? "" : "did you mean '" + Printable(ValidUtf8(near)) + "'? ") + "left alone\n");
  }
  return 0;
}

// Owns the open handles of the replacement files and closes those still in the list when
// RunReplace returns. A file taken out of the list must be closed by the code that takes it out.
class Files {
 public:
  explicit Files(io::Io& io) : io_(io) {}
  ~Files() {
    for (const ReplacementFile& f : list)
      if (f.handle != io::kNoHandle) io_.Close(f.handle);
  }
  std::vector<ReplacementFile> list;

 private:
  io::Io& io_;
};

// Opens a replacement for reading: "" or why not. What is not a file is
// named before anything opens it (a FIFO would keep the open waiting); from
// an extracted folder a link is refused too: it would bring in a file from
// elsewhere, and extract never writes one.
std::string OpenReplacement(io::Io& io, const std::string& path, bool inFolder, io::Handle* h) {
  io::FileType type = io::FileType::Regular;
  const int typeErr = io.TypeOf(path, &type);
  if (typeErr != 0 && typeErr != ENOENT) return CannotMessage("open", path, typeErr);
  if (typeErr == 0) {
    if (type == io::FileType::Link && inFolder)
      return "'" + path + "' is a symbolic link; --from takes only the files in the folder itself (give the file "
             "it leads to as SELECTOR=FILE)";
    if (type != io::FileType::Regular && type != io::FileType::Link)
      return "'" + path + "' is " + io::FileTypeText(type) + ", not a file";
  }
  if (const int err = io.OpenRead(path, h)) {
    *h = io::kNoHandle;
    return CannotMessage("open", path, err);
  }
  return "";
}

// -o names a new file, or with --overwrite a file to replace; never the
// archive, its backup, or what is not a regular file (a device would become
// one, a FIFO would never answer): those are told by their name, unopened.
int CheckOutput(const ArchiveFile& a, const ReplaceOptions& o) {
  io::Io& io = *a.io;
  io::FileType type = io::FileType::Regular;
  const int typeErr = io.TypeOf(o.output, &type);
  if (typeErr != 0 && typeErr != ENOENT) {
    Error(CannotMessage("read", o.output, typeErr) + "; nothing was changed");
    return kExitUsage;
  }
  const bool exists = typeErr == 0;
  if (exists && type != io::FileType::Regular) {
    Error("'" + o.output + "' is " + io::FileTypeText(type) +
          "; -o writes the new archive as a new file, or with --overwrite in place of a regular file (nothing was "
          "changed)");
    return kExitUsage;
  }
  if (exists) {
    io::Handle h = io::kNoHandle;
    if (io.OpenRead(o.output, &h) == 0) {
      bool same = false;
      const int err = SameFileAs(io, a, h, &same);
      io.Close(h);
      if (err == 0 && same) {
        Error("'" + o.output + "' is the archive itself; leave out -o to replace the archive in place (its old "
              "version is kept as '" + o.archive + ".orig')");
        return kExitUsage;
      }
    }
  }
  // The backup's name in the archive's folder: renamed over, the original
  // would be gone.
  std::string outFolder, outName, folder, name;
  SplitPath(o.output, &outFolder, &outName);
  SplitPath(a.path, &folder, &name);
  // As the folder sees the names: Windows drops trailing dots and spaces.
  auto seen = [](std::string n) {
#ifdef _WIN32
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
#endif
    return Key(n);
  };
  if (seen(outName) == seen(seen(name) + ".orig")) {
    io::Handle x = io::kNoHandle, y = io::kNoHandle;
    io::FileId xi, yi;
    bool same = false;
    if (io.OpenDir(outFolder, &x) == 0) {
      if (io.OpenDir(folder, &y) == 0) {
        same = io.StatAt(x, ".", &xi) == 0 && io.StatAt(y, ".", &yi) == 0 && xi == yi;
        io.CloseDir(y);
      }
      io.CloseDir(x);
    }
    if (same) {
      Error("'" + o.output + "' is the archive's backup, its original as replace keeps it; -o must name another "
            "file (nothing was changed)");
      return kExitUsage;
    }
  }
  if (exists && !o.overwrite) {
    Error("'" + o.output + "' exists; add --overwrite to replace it (nothing was changed)");
    return kExitUsage;
  }
  return 0;
}


// What the checks of the replacements found: the replacements that go in,
// and everything to say.
struct Checked {
  std::vector<Replacement> replacements;  // by ask, as files.list
  std::vector<std::string> problems;      // any: nothing is changed
  std::vector<std::string> forced;        // mismatches --force accepted
  std::vector<std::string> lines;         // notes of the conversions (a loop lost), then their summaries
  std::vector<std::size_t> converted;     // replacements whose file is converted, checked once it is
};

// One replacement, opened and checked before anything is written: not the
// archive itself, equal to its entry or not, and its pre-flight (with the
// CRC-32 that ties the bytes checked to the bytes copied, rewrite.h).
void CheckReplacement(const ArchiveFile& a, const ReplaceOptions& o, const Ask& ask, Files& files,
                      Conversions& conversions, Checked* c) {
  io::Io& io = *a.io;
  std::vector<std::string>& problems = c->problems;
  const bool fromFolder = !o.fromDir.empty();
  const Entry& e = a.dir.entries[ask.entry];
  ReplacementFile f;
  f.path = ask.path;
  if (std::string why = OpenReplacement(io, f.path, fromFolder, &f.handle); !why.empty()) {
    problems.push_back(std::move(why));
    return;
  }
  files.list.push_back(f);
  ReplacementFile& file = files.list.back();
  if (const int err = io.Stat(file.handle, &file.size, nullptr)) {
    problems.push_back(err == ESPIPE ? "'" + f.path + "' is not a file but a pipe or device"
                                     : CannotMessage("read", f.path, err));
    files.list.pop_back();
    io.Close(f.handle);
    return;
  }
  bool same = false;
  if (const int err = SameFileAs(io, a, file.handle, &same)) {
    problems.push_back(CannotMessage("read", f.path, err));
  } else if (same) {
    problems.push_back("'" + f.path + "' is the archive itself, not a replacement for " + EntryLabel(e, o.codePage));
  }
  Replacement r;
  r.entry = ask.entry;
  r.size = file.size;
  const bool known = EntryDefect(e, a.dir.fileSize).empty();
  if (known && !same) {
    bool equal = false;
    int which = 0;
    if (file.size == uint64_t(e.size)) {
      if (const int err = CompareBytes(io, a.handle, uint64_t(e.offset), file.handle, 0, file.size, &equal, &which)) {
        problems.push_back(CannotMessage("read", which == 0 ? a.path : f.path, err));
        return;
      }
    }
    r.identical = equal;
  }
  // An unchanged file of an extracted folder changes nothing: closed at
  // once, so a folder of many files needs no more of them open than change.
  if (fromFolder && r.identical) {
    io.Close(file.handle);
    files.list.pop_back();
    return;
  }
  if (!same && !r.identical) {
    Conversions::Decision d;
    // One read of the file: its pre-flight and the CRC-32 that ties the
    // bytes checked to the bytes copied (rewrite.h).
    if (known) {
      PreflightTarget target;
      if (const int err = EntryTarget(a, e, &target)) {
        problems.push_back(CannotMessage("read", a.path, err));
        return;
      }
      file.type = target;
      // Not in the entry's format: converted, and checked once it is.
      d = conversions.Decide(e, target, file, files.list.size() - 1);
      for (const std::string& n : d.notes) c->lines.push_back(n);
      if (d.verdict == Conversions::Verdict::Refused) {
        for (const std::string& p : d.problems) problems.push_back(p);
        return;
      }
      if (d.verdict == Conversions::Verdict::Convert) {
        c->converted.push_back(c->replacements.size());
        c->replacements.push_back(r);
        return;
      }
    }
    file.force = o.force;
    ReplacementVerdict v =
        CheckBytes(io, file.handle, 0, file.size, f.path, file.type ? &*file.type : nullptr, o.force);
    if (v.readError != 0) {
      problems.push_back(CannotMessage("read", f.path, v.readError));
      return;
    }
    file.crc = r.crc = v.crc;
    if (!v.problems.empty() && d.convertible) {
      // Of the entry's codec, rate and channels, but not as the game takes
      // it (a WAVE_FORMAT_EXTENSIBLE header, say): converted.
      const Conversions::Decision again = conversions.Decide(e, *file.type, file, files.list.size() - 1, true);
      if (again.verdict == Conversions::Verdict::Convert) {
        file.force = false;
        c->converted.push_back(c->replacements.size());
        c->replacements.push_back(r);
        return;
      }
    }
    for (std::string& p : v.problems) problems.push_back(std::move(p));
    if (!v.problems.empty() && !d.hint.empty()) problems.push_back(d.hint);
    for (std::string& m : v.accepted) c->forced.push_back(std::move(m) + " (accepted with --force)");
  }
  c->replacements.push_back(r);
}

// Every replacement of `asks` checked, and what is not in its entry's
// format converted into `conversions`' temporaries and checked again. 0,
// with checked->problems holding every refusal, or 128+N when interrupted.
int CheckAll(const ArchiveFile& a, const ReplaceOptions& o, const std::vector<Ask>& asks, Files& files,
             Conversions& conversions, Checked* checked) {
  io::Io& io = *a.io;
  for (const Ask& ask : asks) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    CheckReplacement(a, o, ask, files, conversions, checked);
  }
  if (!checked->problems.empty() || conversions.Empty()) return 0;
  std::vector<Replacement>& replacements = checked->replacements;
  const bool progress = !o.quiet && [&] {
    io::Handle h = io::kNoHandle;
    return io.StdHandle(io::StdStream::Error, &h) == 0 && io.IsTerminal(h);
  }();
  if (const int code = conversions.Run(files.list, progress, &checked->problems)) return code;
  for (const std::size_t k : checked->converted) {
    if (!checked->problems.empty()) break;
    ReplacementFile& file = files.list[k];
    replacements[k].size = file.size;
    ReplacementVerdict v =
        CheckBytes(io, file.handle, 0, file.size, file.path, file.type ? &*file.type : nullptr, false);
    if (v.readError != 0) {
      checked->problems.push_back(CannotMessage("read", file.path, v.readError));
      continue;
    }
    file.crc = replacements[k].crc = v.crc;
    for (std::string& p : v.problems) checked->problems.push_back("the conversion of " + std::move(p));
  }
  for (const std::string& line : conversions.Summaries()) checked->lines.push_back(line);
  return 0;
}

// Which relation the Spare fields keep, from the entries' own data; 0 or
// the exit code, the error said.
int AuditSpares(const ArchiveFile& a, SpareRelation* relation) {
  SpareAudit audit(a.dir);
  while (const std::optional<uint32_t> wanted = audit.Wanted()) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    const Entry& e = a.dir.entries[*wanted];
    uint32_t crc = 0;
    if (const int err = CrcOf(*a.io, a.handle, uint64_t(e.offset), uint64_t(e.size), &crc)) {
      Error(CannotMessage("read", a.path, err));
      return kExitBadArchive;
    }
    audit.Give(*wanted, crc);
  }
  *relation = audit.Relation();
  return 0;
}

// The writer's input: the plan's pieces, and which replacement is
// which entry's.
RewriteInput WriterInput(ArchiveFile& a, const io::FileStamp& stamp, const RewritePlan& plan,
                         const std::vector<Replacement>& replacements, Files& files) {
  RewriteInput in;
  in.archive = &a;
  in.stamp = stamp;
  in.stamped = true;
  in.files = &files.list;
  // The plan's replacement k is files.list[k]: both lists are in the same order.
  in.pieces = plan.pieces;
  for (std::size_t i = 0; i < replacements.size(); ++i)
    if (!replacements[i].identical) in.replaced.emplace_back(replacements[i].entry, static_cast<uint32_t>(i));
  return in;
}

// Refusals on standard error after what standard output holds so far.
int Refuse(Output& out, const std::vector<std::string>& problems) {
  out.Flush();
  for (const std::string& p : problems) Error(p);
  Error("nothing was changed");
  return kExitPartial;
}

}  // namespace

int ReplacementsFromFolder(const ArchiveFile& a, const ReplaceOptions& o, const std::string& folder, Output* out,
                           std::vector<std::string>* problems, std::vector<std::string>* lines,
                           const std::function<int(const std::vector<FolderChange>&)>& use) {
  std::vector<Ask> asks;
  std::size_t unmatched = 0;
  if (const int code = AsksFromFolder(a, o, &asks, out, &unmatched)) return code;
  Conversions conversions(a, o.codePage, o.convert, o.force, folder);
  Files files(*a.io);
  Checked checked;
  if (const int code = CheckAll(a, o, asks, files, conversions, &checked)) return code;
  if (!checked.problems.empty()) {
    *problems = std::move(checked.problems);
    return kExitPartial;
  }
  std::vector<FolderChange> changes;
  for (std::size_t k = 0; k < checked.replacements.size(); ++k) {
    const ReplacementFile& f = files.list[k];
    changes.push_back({checked.replacements[k].entry, f.handle, f.size, f.path});
  }
  for (std::string& m : checked.forced) lines->push_back(std::move(m));
  for (std::string& m : checked.lines) lines->push_back(std::move(m));
  return use(changes);
}

int RunReplace(const ReplaceOptions& o) {
  io::Io& io = io::Current();
  // Before the archive is read: a second pakx reads what the first wrote.
  ArchiveLock lock(io);
  if (const int code = lock.Take(o.archive, o.wait)) return code;
  ArchiveFile a;
  if (const int code = ReadArchive(o.archive, &a, Entries::All, &io)) return code;
  io::FileStamp stamp;
  if (const int err = io.Stamp(a.handle, &stamp)) {
    Error(CannotMessage("read", a.path, err));
    return kExitBadArchive;
  }
  if (!o.output.empty())
    if (const int code = CheckOutput(a, o)) return code;
  Output out;
  std::vector<Ask> asks;
  std::size_t unmatched = 0;  // files of the folder that no entry has
  const int code = o.fromDir.empty() ? AsksFromPairs(a, o, &asks) : AsksFromFolder(a, o, &asks, &out, &unmatched);
  if (code != 0) {
    out.Flush();
    return code;
  }
  if (const int sig = InterruptSignal()) return 128 + sig;

  // Every replacement checked before anything is written; every problem said.
  // The conversions' temporaries go beside the new archive; declared before
  // the files, they are removed once those are closed.
  std::string outFolder, outName;
  SplitPath(o.output.empty() ? a.path : o.output, &outFolder, &outName);
  Conversions conversions(a, o.codePage, o.convert, o.force, outFolder);
  Files files(io);
  Checked checked;
  if (const int code = CheckAll(a, o, asks, files, conversions, &checked)) return code;
  std::vector<Replacement>& replacements = checked.replacements;
  const bool fromFolder = !o.fromDir.empty();
  if (!checked.problems.empty()) return Refuse(out, checked.problems);

  SpareRelation relation{};
  if (const int code = AuditSpares(a, &relation)) return code;
  const RewritePlan plan = MakeRewritePlan(a.dir, replacements, relation, o.codePage);
  if (plan.refused) return Refuse(out, plan.problems);
  if ((plan.nothingToDo || replacements.empty()) && unmatched != 0) {
    out.Flush();
    Error("nothing was changed: " + std::to_string(unmatched) + (unmatched == 1 ? " file" : " files") + " in '" +
          o.fromDir + "' match no entry, and the others hold their entries' own bytes");
    return kExitPartial;
  }
  if (plan.nothingToDo || replacements.empty()) {
    out.Put(fromFolder ? "nothing to change: every file in '" + o.fromDir +
                             "' holds its entry's own bytes; nothing was written\n"
                       : std::string("nothing to change: every replacement holds the entry's own bytes; nothing was "
                                     "written\n"));
    return out.Flush() == 0 ? kExitOk : kExitPartial;
  }

  const RewriteInput in = WriterInput(a, stamp, plan, replacements, files);
  RewriteTarget target;
  target.output = o.output;
  target.backup = o.backup;
  target.progress = !o.quiet && [&] {
    io::Handle h = io::kNoHandle;
    return io.StdHandle(io::StdStream::Error, &h) == 0 && io.IsTerminal(h);
  }();
  std::vector<std::string> notes;
  const int written = WriteRewrite(in, target, &notes);
  if (written != kExitOk) {
    out.Flush();
    return written;
  }
  for (const std::string& m : checked.forced) out.Put(m + "\n");
  for (const std::string& m : checked.lines) out.Put(m + "\n");
  for (const RewriteNote& n : plan.notes) out.Put(NoteText(n, a.dir, o.codePage) + "\n");
  for (const std::string& n : notes) out.Put(n + "\n");
  out.Put("wrote '" + (o.output.empty() ? o.archive : o.output) + "' (" + std::to_string(plan.newSize) +
          " bytes)\n");
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

}  // namespace pakx
