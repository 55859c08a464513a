#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/restore.h"

#include <cerrno>

#include "libpak/check.h"
#include "libpak/directory.h"
#include "pakx/archive_file.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/mod_file.h"
#include "pakx/report.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

// The bytes of [0, 32 + 64 * count) that no rewrite changes: the header's
// bytes 8-31 and each slot but its StoredSize, Spare and DataOffset.
bool KeptByteDiffers(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, std::size_t* at) {
  for (std::size_t i = 8; i < a.size() && i < b.size(); ++i) {
    if (i >= libpak::kDirectoryOffset) {
      const std::size_t inSlot = (i - libpak::kDirectoryOffset) % libpak::kEntrySize;
      if (inSlot >= libpak::kStoredSizeOffset && inSlot < libpak::kDataOffsetOffset + libpak::kFieldSize) continue;
    }
    if (a[i] != b[i]) {
      *at = i;
      return true;
    }
  }
  return false;
}

int ReadDirectoryBytes(io::Io& io, const ArchiveFile& f, std::vector<unsigned char>* out) {
  const uint64_t n = std::min<uint64_t>(f.dir.fileSize,
                                        libpak::kDirectoryOffset + uint64_t(libpak::kEntrySize) * f.dir.entries.size());
  out->resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  if (const int err = io::ReadFully(io, f.handle, out->data(), out->size(), 0, &got)) return err;
  out->resize(got);
  return 0;
}

}  // namespace

int RunRestore(const RestoreOptions& o) {
  io::Io& io = io::Current();
  ArchiveLock lock(io);
  if (const int code = lock.Take(o.archive, o.wait)) return code;
  // A link stays a link: the file it leads to and its backup beside it.
  std::string shown = o.archive;
  io::FileType archiveType = io::FileType::Regular;
  // No archive at all (deleted, or lost): the backup goes back, nothing to compare or keep.
  const bool missing = io.TypeOf(o.archive, &archiveType) == ENOENT;
  if (const int err = missing ? 0 : io.LinkTarget(o.archive, &shown)) {
    Error(CannotMessage("read", o.archive, err) + "; nothing was changed");
    return kExitBadArchive;
  }
  std::string folder, name;
  SplitPath(shown, &folder, &name);
  const std::string backupName = io::FinalName(name) + ".orig", moddedName = io::FinalName(name) + ".modded";
  // Named as the archive was named: "game/02" has "game/02.orig".
  const std::string prefix = shown.substr(0, shown.size() - name.size());
  const std::string backup = prefix + backupName, modded = prefix + moddedName;
  io::FileType type = io::FileType::Regular;
  if (const int err = io.TypeOf(backup, &type)) {
    Error(err == ENOENT ? "'" + backup + "' is not there: no backup to restore (replace and mod apply keep one "
                          "unless told --no-backup); nothing was changed"
                        : CannotMessage("read", backup, err) + "; nothing was changed");
    return kExitPartial;
  }
  if (type != io::FileType::Regular) {
    Error("'" + backup + "' is " + io::FileTypeText(type) +
          ", not a backup pakx keeps (a file); nothing was changed");
    return kExitPartial;
  }
  std::size_t changed = 0;
  if (!missing) {
    ArchiveFile now, was;
    if (const int code = ReadArchive(o.archive, &now, Entries::All)) return code;
    if (const int code = ReadArchive(backup, &was, Entries::All)) return code;
    // A backup of this archive differs only in entries' data and the fields
    // that place it; anything else says it belongs to another archive or
    // to an older release of the game.
    std::vector<std::string> stale;
    if (now.dir.entries.size() != was.dir.entries.size()) {
      stale.push_back("it has " + std::to_string(was.dir.entries.size()) + " entries, the archive " +
                      std::to_string(now.dir.entries.size()));
    } else {
      for (std::size_t i = 0; i < now.dir.entries.size() && stale.size() < 5; ++i)
        if (now.dir.entries[i].RawName() != was.dir.entries[i].RawName())
          stale.push_back("its " + EntryLabel(was.dir.entries[i], o.codePage) + " is " +
                          EntryLabel(now.dir.entries[i], o.codePage) + " in the archive");
      std::vector<unsigned char> a, b;
      if (const int err = ReadDirectoryBytes(io, now, &a)) return Error(CannotMessage("read", o.archive, err)), kExitBadArchive;
      if (const int err = ReadDirectoryBytes(io, was, &b)) return Error(CannotMessage("read", backup, err)), kExitBadArchive;
      std::size_t at = 0;
      if (stale.empty() && KeptByteDiffers(a, b, &at))
        stale.push_back("byte " + std::to_string(at) + " of its directory differs, which no change of data touches");
      // Entries at the same place with the same size and other bytes: a
      // rewrite that keeps a region keeps its bytes unless it replaced
      // the entry, and then the mod's track has another size or the same
      // bytes nowhere else. Counted, for the message.
      for (std::size_t i = 0; stale.empty() && i < now.dir.entries.size(); ++i) {
        const Entry &x = now.dir.entries[i], &y = was.dir.entries[i];
        if (!x.InFile(now.dir.fileSize) || !y.InFile(was.dir.fileSize)) {
          if (x.InFile(now.dir.fileSize) != y.InFile(was.dir.fileSize))
            stale.push_back(EntryLabel(y, o.codePage) + " is damaged in " +
                            (x.InFile(now.dir.fileSize) ? "the backup" : "the archive") + " only");
          continue;
        }
        bool equal = x.size == y.size;
        int which = 0;
        if (equal) {
          if (const int err = CompareBytes(io, now.handle, uint64_t(x.offset), was.handle, uint64_t(y.offset),
                                           uint64_t(x.size), &equal, &which)) {
            Error(CannotMessage("read", which == 0 ? o.archive : backup, err) + "; nothing was changed");
            return kExitBadArchive;
          }
        }
        changed += !equal;
      }
    }
    if (!stale.empty() && !o.force) {
      std::string why;
      for (std::size_t i = 0; i < stale.size(); ++i) why += (i ? "; " : "") + stale[i];
      Error("'" + backup + "' does not look like the backup of '" + o.archive + "': " + why +
            ". The game may have been updated since, or the backup belongs to another archive. restore --force "
            "puts it back all the same; nothing was changed");
      return kExitPartial;
    }
  }  // both closed: Windows renames no open file
  io::Handle dir = io::kNoHandle;
  if (const int err = io.OpenDir(folder, &dir)) {
    Error(CannotMessage("open", folder, err) + "; nothing was changed");
    return kExitPartial;
  }
  DirCloser closer{io, dir};
  if (const int err = io.InUse(dir, name)) {
    Error(err == EBUSY ? "cannot restore '" + shown + "': another program has it open; close it and run pakx again "
                         "(nothing was changed)"
                       : CannotMessage("open", shown, err) + "; nothing was changed");
    return kExitPartial;
  }
  if (const int sig = InterruptSignal()) return 128 + sig;
  // Keep the modded file under a second name first: the archive's name
  // then goes straight from the modded file to the original in one rename,
  // so a crash leaves one of the two there, and the other beside it.
  if (!o.discard && !missing) {
    io::FileId there, archiveId;
    const int err = io.StatAt(dir, moddedName, &there);
    if (err == 0) {
      if (io.StatAt(dir, name, &archiveId) != 0 || !(there == archiveId)) {
        Error("'" + modded + "' is there already; move it away, or use --discard to drop the modded archive "
              "(nothing was changed)");
        return kExitPartial;
      }
      // The same file: a restore that stopped after its first step.
    } else if (err != ENOENT) {
      Error(CannotMessage("read", modded, err) + "; nothing was changed");
      return kExitPartial;
    } else if (const int linkErr = io.HardLinkAt(dir, name, moddedName)) {
      Error("cannot keep the modded archive as '" + modded + "': " + io::ErrorText(linkErr) +
            (linkErr == ENOSYS || linkErr == EPERM || linkErr == EXDEV || linkErr == EOPNOTSUPP
                 ? " (this file system makes no second name for a file); copy it yourself and run restore --discard"
                 : "") +
            "; nothing was changed");
      return kExitPartial;
    }
  }
  if (const int err = io.RenameAt(dir, backupName, name)) {
    if (!o.discard && !missing) io.UnlinkAt(dir, moddedName);
    Error("cannot put '" + backup + "' back as '" + shown + "': " + io::ErrorText(err) + "; nothing was changed");
    return kExitPartial;
  }
  const int syncErr = io.SyncDir(dir);
  Output out;
  out.Put("restored '" + shown + "' from '" + backup + "' " +
          (missing ? std::string("(there was no archive to keep)")
                   : "(" + std::to_string(changed) + (changed == 1 ? " entry differed" : " entries differed") + ")" +
                         (o.discard ? "; the modded archive is gone (--discard)"
                                    : "; the modded archive is kept as '" + modded + "'")) +
          "\n");
  if (syncErr != 0 && syncErr != ENOSYS && syncErr != EINVAL)
    Error("the names may not be on the disk yet: " + io::ErrorText(syncErr));
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

}  // namespace pakx
