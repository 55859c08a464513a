/*
 * Makes mods, describes them and applies them to an archive; a mod is a zip with a manifest and a
 * track for each changed entry. Creating compares two archives or takes files from a folder; both
 * ways fill a manifest, names and sources in step for WriteMod, which writes the zip and reads it
 * back. Info and apply open a mod and ask Assess how each change meets the archive. Apply gathers
 * refusals before it plans and writes, so one refused change leaves the archive as it was.
 * Failures come back as exit codes.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/mod.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "libpak/audio.h"
#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/mod_format.h"
#include "libpak/mod_read.h"
#include "libpak/rewrite_plan.h"
#include "libpak/sha256.h"
#include "pakx/archive_file.h"
#include "pakx/atomic_file.h"
#include "pakx/copy.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/mod_file.h"
#include "pakx/replace.h"
#include "pakx/replace_check.h"
#include "pakx/report.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

// 1 MiB, the most that Digest reads and holds in memory at a time.
constexpr std::size_t kBlock = 1u << 20;

// CRC-32 (and, when asked, SHA-256) of [from, from + size) of `h`. 0 or errno.
int Digest(io::Io& io, io::Handle h, uint64_t from, uint64_t size, uint32_t* crc, std::string* sha256) {
  // A range shorter than a block gets a buffer of just its size. For 2.5 MiB the loop reads 1 MiB,
  // 1 MiB and 0.5 MiB; for size 0 it does not run and the CRC stays 0.
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<uint64_t>(size, kBlock)));
  Sha256 sha;
  *crc = 0;
  for (uint64_t done = 0; done < size;) {
    // A signal comes back negated, which keeps it apart from the positive errno values. Callers
    // must test for nonzero, not for greater than zero; ReportRead turns it into the exit code.
    if (const int sig = InterruptSignal()) return -sig;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - done, kBlock));
    std::size_t got = 0;
    if (const int err = io::ReadFully(io, h, buf.data(), want, from + done, &got)) return err;
    // A short read without an error means the file ended before the range did. Going on would
    // digest fewer bytes than asked for, or loop for ever once nothing more arrives.
    if (got != want) return EIO;
    *crc = Crc32(*crc, {buf.data(), got});
    if (sha256 != nullptr) sha.Update({buf.data(), got});
    done += got;
  }
  if (sha256 != nullptr) *sha256 = HexDigest(sha.Final());
  return 0;
}

// Where one change's new bytes are, for writing the mod.
struct Source {
  io::Handle handle = io::kNoHandle;
  uint64_t offset = 0;
  std::string path;
};

// Cuts the name at its last dot: "mods/drums.v2.zip" gives "drums.v2". A name without a dot, or
// whose only dot comes first, as in ".zip", stays whole, so the result is not emptied by the cut.
std::string Stem(const std::string& path) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Writes the mod's zip as a new file `output`. 0 or the exit code, reported.
int WriteMod(io::Io& io, const std::string& output, ModManifest m, const std::vector<std::string>& safeNames,
             const std::vector<Source>& sources) {
  // The manifest, safeNames and sources run in parallel: position k is the same change in all
  // three. The file names must be in the manifest before ModZipPieces lays the zip out from it.
  // The manifest is a copy, so the caller's keeps its empty file names.
  std::vector<uint32_t> indexes;
  for (const ModChange& c : m.changes) indexes.push_back(c.index);
  const std::vector<std::string> files = ModFileNames(safeNames, indexes);
  for (std::size_t k = 0; k < m.changes.size(); ++k) m.changes[k].file = files[k];
  const std::optional<std::vector<Piece>> pieces = ModZipPieces(m);
  // The layout is worked out before the output is created, so a mod that is too large leaves no
  // file behind.
  if (!pieces) {
    Error("the mod would reach 4 GiB, more than a zip without zip64 holds; make two mods of fewer tracks "
          "(nothing was written)");
    return kExitPartial;
  }
  std::string folderPath, name;
  SplitPath(output, &folderPath, &name);
  io::Handle dir = io::kNoHandle;
  if (const int err = io.OpenDir(folderPath, &dir)) {
    Error(CannotMessage("open", folderPath, err) + "; nothing was written");
    return kExitPartial;
  }
  // Locals are destroyed in reverse order, so the folder and the AtomicFile declared below are
  // done with the directory handle before the closer goes.
  DirCloser closer{io, dir};
  OutputFolder folder(io, dir, folderPath);
  AtomicFile file(folder, name, AtomicFile::Mode::New);
  if (file.Create() != 0) {
    Error(file.message() + "; nothing was written");
    return kExitPartial;
  }
  Copier copier(io);
  // Counts the output bytes of the pieces before the current one: after a first piece of 100
  // bytes, a track is copied with at = 100.
  uint64_t at = 0;
  for (const Piece& p : *pieces) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    if (p.kind == Piece::Kind::Bytes) {
      int signal = 0;
      const int err = io::WriteFully(io, file.handle(), p.bytes.data(), p.bytes.size(), nullptr, &signal);
      // The signal is tested before err, so an interrupted write ends with 128 + signal and no
      // message about a failed write.
      if (signal != 0) return 128 + signal;
      if (err != 0) {
        Error(CannotMessage("write", output, err) + "; nothing was written");
        return kExitPartial;
      }
    } else {
      // A piece that is not literal bytes names its change by position, so sources must have one
      // element per change, in the manifest's order.
      const Source& s = sources[p.replacement];
      const CopyResult r = copier.Copy(s.handle, s.offset, p.size, file.handle(), {}, at);
      if (r.status == CopyStatus::Interrupted) return 128 + r.err;
      if (r.status != CopyStatus::Done) {
        Error((r.status == CopyStatus::WriteFailed ? CannotMessage("write", output, r.err)
               : r.status == CopyStatus::EndsEarly ? "'" + s.path + "' got shorter while it was read"
                                                    : CannotMessage("read", s.path, r.err)) +
              "; nothing was written");
        return kExitPartial;
      }
    }
    at += p.size;
  }
  // The data is synced before Commit gives the file its name. ENOSYS means that syncing is not
  // available here, and that alone does not stop the mod; other errors do.
  if (const int err = io.Sync(file.handle()); err != 0 && err != ENOSYS) {
    Error(CannotMessage("write", output, err) + "; nothing was written");
    return kExitPartial;
  }
  const AtomicFile::Outcome outcome = file.Commit();
  // RunModCreate checked the name at the start, but another program may have taken it during the
  // copying. The other file is then kept and this one is given up.
  if (outcome != AtomicFile::Outcome::Done) {
    Error((outcome == AtomicFile::Outcome::NameTaken ? "'" + output + "' appeared meanwhile; it is kept"
                                                      : file.message()) +
          "; nothing was written");
    return kExitPartial;
  }
  // Read back as apply reads it: a track that changed while it was copied
  // does not match the digests taken before.
  ModFile back;
  std::string why = OpenMod(io, output, &back);
  // The loop also tests why, so a mod that does not open has no tracks checked, and the first bad
  // track ends the loop with its reason.
  for (std::size_t k = 0; why.empty() && k < back.tracks.size(); ++k) {
    int readError = 0;
    why = CheckTrack(io, back, k, &readError);
  }
  if (!why.empty()) {
    // The file already has its final name here, so this message cannot say that nothing was
    // written, as the ones above do; it asks the user to remove the file.
    Error("the mod written does not read back as it was made (" + why +
          "); a file changed while pakx read it: remove '" + output + "' and run pakx again");
    return kExitPartial;
  }
  return 0;
}

// What an entry is as a change: size, CRC-32, and for the new side SHA-256.
int EntryDigest(const ArchiveFile& a, const Entry& e, uint32_t* crc, std::string* sha) {
  return Digest(*a.io, a.handle, uint64_t(e.offset), uint64_t(e.size), crc, sha);
}

// The safe file name a change's track gets: the entry's, with the new
// data's type as extension.
int TrackName(io::Io& io, io::Handle h, uint64_t offset, uint64_t size, const Entry& e, CodePage cp,
              std::string* name) {
  unsigned char head[kTypeProbeSize];
  std::size_t got = 0;
  // Only the start of the data is read, as that is enough to tell its type. A track shorter than
  // the probe gives a smaller got, and just those bytes are passed on.
  if (const int err = io::ReadFully(io, h, head, std::min<uint64_t>(size, sizeof head), offset, &got)) return err;
  *name = ModTrackName(e.RawName(), e.index, {head, got}, cp);
  return 0;
}

// Takes what Digest and its like return. A negative err is a signal: -2 becomes 128 + 2 = 130,
// without a message. A positive one is an errno, reported with the path. Call it only with a
// nonzero err.
int ReportRead(const std::string& path, int err) {
  if (err < 0) return 128 - err;
  Error(CannotMessage("read", path, err) + "; nothing was written");
  return kExitBadArchive;
}

// Leaves the list of changes empty for the caller to fill. Without a given name the mod is called
// after its output file: "out/drums.zip" gives "drums".
ModManifest NewManifest(const ModCreateOptions& o) {
  ModManifest m;
  m.name = o.name.empty() ? Stem(o.output) : o.name;
  m.description = o.description;
  m.author = o.author;
  m.madeBy = "pakx " PAKX_VERSION;
  return m;
}

// mod create ORIGINAL MODDED
int CreateFromArchives(const ModCreateOptions& o) {
  io::Io& io = io::Current();
  // Both archives stay open until the function returns: sources keeps only modded's handle and
  // offsets, and WriteMod reads the data through them at the very end.
  ArchiveFile original, modded;
  if (const int code = ReadArchive(o.archive, &original, Entries::All)) return code;
  if (const int code = ReadArchive(o.modded, &modded, Entries::All)) return code;
  const Directory &was = original.dir, &now = modded.dir;
  // The loop below pairs entries by position with one index for both lists, so the counts must
  // agree before it starts.
  if (was.entries.size() != now.entries.size()) {
    Error("'" + o.modded + "' has " + std::to_string(now.entries.size()) + " entries and '" + o.archive +
          "' " + std::to_string(was.entries.size()) +
          "; a mod changes entries' data, so both must have the same entries (nothing was written)");
    return kExitPartial;
  }
  ModManifest m = NewManifest(o);
  std::vector<std::string> names;
  std::vector<Source> sources;
  for (std::size_t i = 0; i < was.entries.size(); ++i) {
    const Entry &e = was.entries[i], &f = now.entries[i];
    if (e.RawName() != f.RawName()) {
      Error(EntryLabel(f, o.codePage) + " of '" + o.modded + "' is " + EntryLabel(e, o.codePage) + " in '" +
            o.archive + "'; a mod is made of two archives with the same entries (nothing was written)");
      return kExitPartial;
    }
    const std::string wasDefect = EntryDefect(e, was.fileSize), nowDefect = EntryDefect(f, now.fileSize);
    if (!wasDefect.empty() || !nowDefect.empty()) {
      // The defect texts are compared, not just their presence. The same damage on both sides is
      // no difference and is skipped; damage on one side, or two different kinds, refuses the
      // whole mod.
      if (wasDefect == nowDefect) continue;  // damaged alike: nothing a mod can say
      // An empty nowDefect means that only the original is damaged, so the original is named; in
      // the other cases the message names the modded archive and its defect.
      Error(EntryLabel(f, o.codePage) + " is damaged in '" + (nowDefect.empty() ? o.archive : o.modded) +
            "' (" + (nowDefect.empty() ? wasDefect : nowDefect) + "); a mod holds whole entries (nothing was written)");
      return kExitPartial;
    }
    bool equal = false;
    // Entries of different sizes cannot be equal, so their bytes are not compared and equal stays
    // false. For equal sizes, which tells whose read failed: 0 is the original.
    if (e.size == f.size) {
      int which = 0;
      if (const int err = CompareBytes(io, original.handle, uint64_t(e.offset), modded.handle, uint64_t(f.offset),
                                       uint64_t(f.size), &equal, &which))
        return ReportRead(which == 0 ? o.archive : o.modded, err);
    }
    if (equal) continue;
    ModChange c;
    c.index = e.index;
    c.name = DecodeName(e.RawName(), o.codePage);
    c.beforeSize = uint64_t(e.size);
    // The old side is described by size and CRC-32 only, so null skips the SHA-256; the new side
    // below gets both.
    if (const int err = EntryDigest(original, e, &c.beforeCrc, nullptr)) return ReportRead(o.archive, err);
    c.afterSize = uint64_t(f.size);
    if (f.size == 0) {
      Error(EntryLabel(f, o.codePage) + " is empty in '" + o.modded + "'; a mod gives every entry it changes "
            "new data (nothing was written)");
      return kExitPartial;
    }
    if (const int err = EntryDigest(modded, f, &c.afterCrc, &c.afterSha256)) return ReportRead(o.modded, err);
    std::string name;
    if (const int err = TrackName(io, modded.handle, uint64_t(f.offset), uint64_t(f.size), e, o.codePage, &name))
      return ReportRead(o.modded, err);
    // All three lists grow here together, after the last check that can skip or refuse the entry.
    // A push moved above one of those checks would shift the positions WriteMod relies on.
    names.push_back(name);
    sources.push_back({modded.handle, uint64_t(f.offset), o.modded});
    m.changes.push_back(std::move(c));
  }
  if (m.changes.empty()) {
    Error("'" + o.archive + "' and '" + o.modded +
          "' hold the same bytes in every entry: there is no change to make a mod of (nothing was written)");
    return kExitPartial;
  }
  if (const int code = WriteMod(io, o.output, m, names, sources)) return code;
  Output out;
  out.Put("wrote '" + o.output + "': " + std::to_string(m.changes.size()) +
          (m.changes.size() == 1 ? " change" : " changes") + " of '" + o.archive + "'\n");
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

// mod create ARCHIVE --from DIR: what replace --from would put in, each
// track converted as it would convert it.
int CreateFromFolder(const ModCreateOptions& o) {
  io::Io& io = io::Current();
  ArchiveFile a;
  if (const int code = ReadArchive(o.archive, &a, Entries::All)) return code;
  ReplaceOptions r;
  r.archive = o.archive;
  r.fromDir = o.fromDir;
  r.codePage = o.codePage;
  r.quiet = o.quiet;
  r.convert = o.convert;
  // The conversions' temporaries go beside the mod, and are gone once it is written.
  std::string folder, name;
  SplitPath(o.output, &folder, &name);
  Output out;
  std::vector<std::string> problems, lines;
  ModManifest m = NewManifest(o);
  // WriteMod has to run inside this callback, while the converted temporaries that the changes'
  // handles read from still exist. The callback's result is an exit code.
  const int code = ReplacementsFromFolder(a, r, folder, &out, &problems, &lines,
                                          [&](const std::vector<FolderChange>& changes) {
    std::vector<std::string> names;
    std::vector<Source> sources;
    for (const FolderChange& f : changes) {
      const Entry& e = a.dir.entries[f.entry];
      if (f.size == 0) {
        // Refusals are collected and the loop goes on, so that one run names every empty file. The
        // comparison of two archives stops at its first refusal instead.
        problems.push_back("'" + f.path + "' is empty; a mod gives every entry it changes new data");
        continue;
      }
      ModChange c;
      c.index = e.index;
      c.name = DecodeName(e.RawName(), o.codePage);
      c.beforeSize = uint64_t(e.size);
      if (const int err = EntryDigest(a, e, &c.beforeCrc, nullptr)) return ReportRead(a.path, err);
      c.afterSize = f.size;
      // A folder file is a track as a whole, so its data starts at 0; a track from an archive
      // starts at its entry's offset.
      if (const int err = Digest(io, f.handle, 0, f.size, &c.afterCrc, &c.afterSha256)) return ReportRead(f.path, err);
      std::string track;
      if (const int err = TrackName(io, f.handle, 0, f.size, e, o.codePage, &track)) return ReportRead(f.path, err);
      names.push_back(track);
      sources.push_back({f.handle, 0, f.path});
      m.changes.push_back(std::move(c));
    }
    if (!problems.empty()) return kExitPartial;
    if (m.changes.empty()) {
      // Output held back so far is flushed first, so that it comes before the error message.
      out.Flush();
      Error("every file in '" + o.fromDir + "' holds its entry's own bytes: there is no change to make a mod of "
            "(nothing was written)");
      return kExitPartial;
    }
    return WriteMod(io, o.output, m, names, sources);
  });
  // Looked at before code, since problems can come from ReplacementsFromFolder as well as from the
  // callback. Both end here, and this is where their messages are shown.
  if (!problems.empty()) {
    out.Flush();
    for (const std::string& p : problems) Error(p);
    Error("no mod was written");
    return kExitPartial;
  }
  // No problems but a nonzero code: the failure was reported where it happened, or a signal
  // stopped the work, so no further message is added.
  if (code != 0) {
    out.Flush();
    return code;
  }
  for (const std::string& line : lines) out.Put(line + "\n");
  out.Put("wrote '" + o.output + "': " + std::to_string(m.changes.size()) +
          (m.changes.size() == 1 ? " change" : " changes") + " of '" + o.archive + "'\n");
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

// How one change meets the archive.
struct Fit {
  // Refused is the default, so a Fit that was never assessed cannot pass for one that fits.
  ModFit::Kind kind = ModFit::Kind::Refused;
  std::string message;
  // Points into the archive's directory and must not outlive it. It is null when the change's
  // index lies past the last entry, so read it only for a change that fits or is applied.
  const Entry* entry = nullptr;
};

// libpak's verdict, with the entry's CRC-32 read where it needs it.
Fit Assess(const ArchiveFile& a, const ModChange& c, CodePage cp, int* readError) {
  *readError = 0;
  uint32_t crc = 0;
  // Reading an entry costs time, so it is done only when the verdict depends on its CRC-32.
  // ModFitNeedsCrc must be true only for an index inside the directory, as the entry is looked up
  // next; otherwise crc stays 0.
  if (ModFitNeedsCrc(a.dir, c, cp)) {
    const Entry& e = a.dir.entries[c.index];
    if (const int err = Digest(*a.io, a.handle, uint64_t(e.offset), uint64_t(e.size), &crc, nullptr)) {
      *readError = err;
      // Refused with an empty message: callers must test readError before they use the Fit, or
      // they would report a refusal without a reason.
      return Fit{};
    }
  }
  ModFit m = AssessModChange(a.dir, c, crc, cp);
  Fit f;
  f.kind = m.kind;
  f.message = std::move(m.message);
  f.entry = c.index < a.dir.entries.size() ? &a.dir.entries[c.index] : nullptr;
  return f;
}

std::string Changes(std::size_t n) { return std::to_string(n) + (n == 1 ? " change" : " changes"); }

}  // namespace

int RunModCreate(const ModCreateOptions& o) {
  io::Io& io = io::Current();
  // Exactly one of the two must be given. The comparison is true when both are empty or both are
  // set, and fromDir then tells which of these mistakes it was.
  if (o.fromDir.empty() == o.modded.empty()) {
    Error(o.fromDir.empty() ? "mod create takes ORIGINAL MODDED, or ARCHIVE --from DIR"
                            : "with --from, mod create takes one ARCHIVE");
    return kExitUsage;
  }
  // Done before the archives are read and digested, so a bad output name is refused without that
  // wait.
  if (const int code = CheckNewOutput(io, o.output)) return code;
  return o.fromDir.empty() ? CreateFromArchives(o) : CreateFromFolder(o);
}

// An empty archive means that the mod is only described. With one, each change is also assessed
// against it, and a single change that does not fit makes the exit code partial; nothing is
// written to the archive or the mod.
int RunModInfo(const std::string& modPath, const std::string& archive, CodePage cp) {
  io::Io& io = io::Current();
  ModFile mod;
  if (std::string why = OpenMod(io, modPath, &mod); !why.empty()) {
    Error(why);
    return kExitPartial;
  }
  ArchiveFile a;
  if (!archive.empty())
    if (const int code = ReadArchive(archive, &a, Entries::All)) return code;
  const ModManifest& m = mod.manifest;
  Output out;
  out.Put("mod: " + Printable(m.name) + "\n");
  if (!m.description.empty()) out.Put("description: " + Printable(m.description) + "\n");
  if (!m.author.empty()) out.Put("author: " + Printable(m.author) + "\n");
  if (!m.madeBy.empty()) out.Put("made by: " + Printable(m.madeBy) + "\n");
  out.Put(Changes(m.changes.size()) + ":\n");
  std::size_t refused = 0, applied = 0;
  for (const ModChange& c : m.changes) {
    std::string line = "  entry " + std::to_string(c.index) + " '" + Printable(c.name) + "': " +
                       std::to_string(c.beforeSize) + " bytes (CRC " + Hex32(c.beforeCrc) + ") -> '" +
                       Printable(c.file) + "', " + std::to_string(c.afterSize) + " bytes (CRC " + Hex32(c.afterCrc) +
                       ")";
    if (!archive.empty()) {
      int err = 0;
      const Fit f = Assess(a, c, cp, &err);
      if (err != 0) return ReportRead(archive, err);
      line += f.kind == ModFit::Kind::Fits      ? ": fits"
              : f.kind == ModFit::Kind::Applied ? ": already applied"
                                             : ": does not fit: " + f.message;
      // Each comparison adds 1 or 0. Of three changes, one applied and two that fit give refused 0
      // and applied 1, so the last line says that the mod applies.
      refused += f.kind == ModFit::Kind::Refused;
      applied += f.kind == ModFit::Kind::Applied;
    }
    out.Put(line + "\n");
  }
  if (!archive.empty()) {
    // A refusal outweighs the rest: a mod with one refused change does not apply, even if its
    // other changes are applied already.
    out.Put(refused != 0 ? "'" + modPath + "' does not apply to '" + archive + "'\n"
            : applied == m.changes.size() ? "'" + modPath + "' is applied to '" + archive + "' already\n"
                                          : "'" + modPath + "' applies to '" + archive + "'\n");
  }
  if (out.Flush() != 0) return kExitPartial;
  return refused != 0 ? kExitPartial : kExitOk;
}

int RunModApply(const ModApplyOptions& o) {
  io::Io& io = io::Current();
  // Declared before the archive, so it is destroyed last and the lock lasts through the checks,
  // the plan and the writing.
  ArchiveLock lock(io);
  ArchiveFile a;
  io::FileStamp stamp;
  if (const int code = OpenToChange(o.archive, o.wait, o.dryRun, &lock, &a, &stamp)) return code;
  if (const int code = CheckNewOutput(io, o.output)) return code;
  std::vector<ModFile> mods;
  std::vector<std::string> problems;
  for (const std::string& path : o.mods) {
    ModFile mod;
    if (std::string why = OpenMod(io, path, &mod); !why.empty()) {
      problems.push_back(std::move(why));
      continue;
    }
    mods.push_back(std::move(mod));
  }
  if (!problems.empty()) {
    for (const std::string& p : problems) Error(p);
    Error("nothing was changed");
    return kExitPartial;
  }
  // Two mods that change one entry: which one wins is the user's to say.
  std::map<uint32_t, std::size_t> owner;
  // Maps an entry to the first mod that changes it. emplace keeps that first one, so if three mods
  // change entry 7, the second and the third are each reported against the first. The checks go
  // on, to report other problems in the same run.
  for (std::size_t i = 0; i < mods.size(); ++i)
    for (const ModChange& c : mods[i].manifest.changes) {
      const auto [it, fresh] = owner.emplace(c.index, i);
      if (!fresh)
        problems.push_back("'" + mods[it->second].path + "' and '" + mods[i].path + "' both change entry " +
                           std::to_string(c.index) + " '" + Printable(c.name) + "'; apply one of them");
    }
  Output out;
  ReplacementFile none;
  std::vector<ReplacementFile> files;
  std::vector<Replacement> replacements;
  std::vector<std::string> applying;
  std::size_t already = 0, total = 0;
  for (ModFile& mod : mods) {
    for (std::size_t k = 0; k < mod.manifest.changes.size(); ++k) {
      if (const int sig = InterruptSignal()) return 128 + sig;
      const ModChange& c = mod.manifest.changes[k];
      ++total;
      int err = 0;
      const Fit f = Assess(a, c, o.codePage, &err);
      if (err != 0) return ReportRead(a.path, err);
      if (f.kind == ModFit::Kind::Refused) {
        problems.push_back(f.message);
        continue;
      }
      // An applied change stays out of the plan, so applying the same mod again finds nothing to
      // replace and writes nothing.
      if (f.kind == ModFit::Kind::Applied) {
        ++already;
        out.Put(EntryLabel(*f.entry, o.codePage) + ": already applied ('" + Printable(c.file) + "' of '" + mod.path +
                "')\n");
        continue;
      }
      int readError = 0;
      if (std::string why = CheckTrack(io, mod, k, &readError); !why.empty()) {
        problems.push_back(std::move(why));
        continue;
      }
      ReplacementFile file;
      file.path = mod.path + ": " + Printable(c.file);
      // The track is read in place, from its offset in the mod's zip. The mods must therefore stay
      // open until WriteRewrite has copied from them.
      file.handle = mod.handle;
      file.offset = mod.tracks[k].data;
      file.size = mod.tracks[k].size;
      PreflightTarget target;
      // The data is checked against what the entry holds now, so the target is taken from the
      // archive and not from the mod.
      if (const int e2 = EntryTarget(a, *f.entry, &target)) return ReportRead(a.path, e2);
      file.type = target;
      ReplacementVerdict v = CheckBytes(io, mod.handle, file.offset, file.size, file.path, &target, false);
      if (v.readError != 0) {
        problems.push_back(CannotMessage("read", mod.path, v.readError));
        continue;
      }
      if (!v.problems.empty()) {
        for (std::string& p : v.problems) problems.push_back(std::move(p));
        continue;
      }
      file.crc = v.crc;
      Replacement r;
      r.entry = c.index;
      r.size = file.size;
      r.crc = v.crc;
      // Three lists in step: what the plan needs, where the bytes are and the line to print. They
      // are filled only when a change has passed every check.
      replacements.push_back(r);
      files.push_back(file);
      applying.push_back(EntryLabel(*f.entry, o.codePage) + ": '" + Printable(c.file) + "' of '" + mod.path + "' (" +
                         std::to_string(file.size) + " bytes)");
    }
  }
  // All or nothing: one problem in one mod stops the changes of all of them, after every message
  // has been shown.
  if (!problems.empty()) {
    out.Flush();
    for (const std::string& p : problems) Error(p);
    Error("nothing was changed");
    return kExitPartial;
  }
  if (replacements.empty()) {
    out.Put("already applied: every change is in '" + o.archive + "' already; nothing was written\n");
    return out.Flush() == 0 ? kExitOk : kExitPartial;
  }
  // The Spare fields' relation, as replace keeps it.
  SpareAudit audit(a.dir);
  // The audit names the entries whose CRC-32 it needs, one at a time, and each answer must go back
  // through Give before the next question. The plan then gets the relation it found.
  while (const std::optional<uint32_t> wanted = audit.Wanted()) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    const Entry& e = a.dir.entries[*wanted];
    uint32_t crc = 0;
    if (const int err = Digest(io, a.handle, uint64_t(e.offset), uint64_t(e.size), &crc, nullptr))
      return ReportRead(a.path, err);
    audit.Give(*wanted, crc);
  }
  // The plan takes replacements in entry order, as replace gives them.
  std::vector<std::size_t> order(replacements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted, not the lists, so that all three can be put in the same order. Entries
  // 9, 2 and 5 give the order 1, 2, 0. No two are equal, as an entry changed twice was refused
  // above.
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return replacements[x].entry < replacements[y].entry; });
  std::vector<Replacement> sorted;
  std::vector<ReplacementFile> sortedFiles;
  std::vector<std::string> sortedLines;
  for (const std::size_t i : order) {
    sorted.push_back(replacements[i]);
    sortedFiles.push_back(files[i]);
    sortedLines.push_back(applying[i]);
  }
  const RewritePlan plan = MakeRewritePlan(a.dir, sorted, audit.Relation(), o.codePage);
  if (plan.refused) {
    out.Flush();
    for (const std::string& p : plan.problems) Error(p);
    Error("nothing was changed");
    return kExitPartial;
  }
  // Placed after the checks and the plan, so a dry run meets the same refusals as a real one and
  // knows the new size.
  if (o.dryRun) {
    for (const std::string& l : sortedLines) out.Put("would replace " + l + "\n");
    for (const RewriteNote& n : plan.notes) out.Put(NoteText(n, a.dir, o.codePage) + "\n");
    out.Put("dry run: '" + (o.output.empty() ? o.archive : o.output) + "' would have " +
            std::to_string(plan.newSize) + " bytes; nothing was written\n");
    return out.Flush() == 0 ? kExitOk : kExitPartial;
  }
  RewriteInput in;
  // The input holds pointers to the archive and to sortedFiles, so both must stay unchanged until
  // WriteRewrite returns.
  in.archive = &a;
  in.stamp = stamp;
  in.stamped = true;
  in.files = &sortedFiles;
  in.pieces = plan.pieces;
  // Pairs each entry with its position in sortedFiles, which holds because sorted was filled in
  // the same order.
  for (std::size_t i = 0; i < sorted.size(); ++i) in.replaced.emplace_back(sorted[i].entry, static_cast<uint32_t>(i));
  RewriteTarget target;
  target.output = o.output;
  target.backup = o.backup;
  std::vector<std::string> notes;
  const int written = WriteRewrite(in, target, &notes);
  // The lines that say "replaced" come after this test, so they are printed only when the archive
  // has really been written.
  if (written != kExitOk) {
    out.Flush();
    return written;
  }
  for (const std::string& l : sortedLines) out.Put("replaced " + l + "\n");
  for (const RewriteNote& n : plan.notes) out.Put(NoteText(n, a.dir, o.codePage) + "\n");
  for (const std::string& n : notes) out.Put(n + "\n");
  out.Put("wrote '" + (o.output.empty() ? o.archive : o.output) + "' (" + std::to_string(plan.newSize) +
          " bytes): " + Changes(sorted.size()) + (already ? ", " + std::to_string(already) + " already applied" : "") +
          "\n");
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

}  // namespace pakx
