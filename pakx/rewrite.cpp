#include "pakx/rewrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "pakx/atomic_file.h"
#include "pakx/copy.h"
#include "pakx/directory.h"
#include "pakx/interrupt.h"
#include "pakx/replace_check.h"
#include "pakx/report.h"

namespace pakx {

namespace {

constexpr std::size_t kCompareBlock = 1u << 20;
constexpr std::size_t kProbe = 64u << 10;
constexpr uint64_t kWriteback = 32u << 20;

bool HardLinkUnsupported(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM || err == EMLINK;
}
bool NoReplaceUnsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP; }

// Compares [at, at + n) of `a` with [bt, bt + n) of `b`, block by block.
// 0 (with *equal), or errno (with *which naming the failing side: 0 or 1).
int CompareRanges(io::Io& io, io::Handle a, uint64_t at, io::Handle b, uint64_t bt, uint64_t n, bool* equal,
                  int* which, std::vector<unsigned char>* bufA, std::vector<unsigned char>* bufB) {
  bufA->resize(kCompareBlock);
  bufB->resize(kCompareBlock);
  *equal = true;
  for (uint64_t done = 0; done < n;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n - done, kCompareBlock));
    std::size_t gotA = 0, gotB = 0;
    if (const int err = io::ReadFully(io, a, bufA->data(), want, at + done, &gotA)) {
      *which = 0;
      return err;
    }
    if (const int err = io::ReadFully(io, b, bufB->data(), want, bt + done, &gotB)) {
      *which = 1;
      return err;
    }
    if (gotA != want || gotB != want || std::memcmp(bufA->data(), bufB->data(), want) != 0) {
      *equal = false;
      return 0;
    }
    done += want;
  }
  return 0;
}

// What is left to undo while the new archive has not taken the name.
class Undo {
 public:
  Undo(io::Io& io, io::Handle dir) : io_(io), dir_(dir) {}
  ~Undo() {
    if (handle != io::kNoHandle) io_.Close(handle);
    if (readBack != io::kNoHandle) io_.Close(readBack);
    if (!temp.empty()) io_.UnlinkAt(dir_, temp);
    if (!linkedBackup.empty()) io_.UnlinkAt(dir_, linkedBackup);
    // Moved there for want of hard links: back under its own name.
    if (!movedBackup.empty()) io_.RenameAt(dir_, movedBackup, archiveName);
  }
  io::Handle handle = io::kNoHandle, readBack = io::kNoHandle;
  std::string temp, linkedBackup, movedBackup, archiveName;

 private:
  io::Io& io_;
  io::Handle dir_;
};

// fsync of a file on a thread of its own; joined by Wait() or at the latest
// when it goes out of scope.
class Flusher {
 public:
  Flusher(io::Io& io, io::Handle h) : thread_([this, &io, h] { err_ = io.Sync(h); }) {}
  ~Flusher() { Wait(); }
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  int err_ = 0;
  std::thread thread_;
};

class DirCloser {
 public:
  DirCloser(io::Io& io, io::Handle dir) : io_(io), dir_(dir) {}
  ~DirCloser() { io_.CloseDir(dir_); }

 private:
  io::Io& io_;
  io::Handle dir_;
};

// What an ARCHIVE.orig that is there already is: "" when it is the true
// original (a file, not a link, and a pak archive with the archive's
// entries by count and name), else what it is instead. ENOENT when there
// is none; another errno when it cannot be read.
int ExistingBackup(io::Io& io, io::Handle dir, const std::string& backup, const ArchiveFile& a, std::string* what) {
  io::Handle h = io::kNoHandle;
  const int err = io.OpenReadAt(dir, backup, &h);
  switch (err) {
    case 0: break;
    case ELOOP: *what = "a symbolic link"; return 0;
    case EISDIR: *what = "a folder"; return 0;
    case ESPIPE: *what = "a FIFO, socket or device"; return 0;
    default: return err;
  }
  struct Closer {
    io::Io& io;
    io::Handle h;
    ~Closer() { io.Close(h); }
  } closer{io, h};
  uint64_t size = 0;
  if (const int e = io.Stat(h, &size, nullptr)) return e;
  Directory d;
  if (const int e = ReadDirectory(io, h, size, &d)) return e;
  what->clear();
  if (!d.isPak) {
    *what = "a file that is not a pak archive";
  } else if (d.entryCount != a.dir.entryCount || d.usable != a.dir.usable) {
    *what = "a pak archive of " + std::to_string(d.entryCount) + " entries, not this archive's " +
            std::to_string(a.dir.entryCount);
  } else {
    for (std::size_t i = 0; i < d.entries.size() && i < a.dir.entries.size(); ++i) {
      if (d.entries[i].RawName() == a.dir.entries[i].RawName()) continue;
      *what = "a pak archive whose entry " + std::to_string(i) + " has another name than this archive's";
      break;
    }
  }
  return 0;
}

}  // namespace

ArchiveLock::~ArchiveLock() {
  if (lock_ != io::kNoHandle) io_.Unlock(lock_);
}

int ArchiveLock::Take(const std::string& archive, bool wait) {
  int err = io_.Lock(archive, false, &lock_);
  if (err == EWOULDBLOCK) {
    if (!wait) {
      Error("another pakx is changing '" + archive +
            "'; nothing was changed (run again once it is done, or leave out --no-wait to wait for it)");
      return kExitPartial;
    }
    Error("waiting for another pakx that is changing '" + archive + "'...");
    err = io_.Lock(archive, true, &lock_);
    if (err == EINTR && InterruptSignal() != 0) {
      lock_ = io::kNoHandle;
      return 128 + InterruptSignal();
    }
  }
  if (err != 0) lock_ = io::kNoHandle;
  if (const int sig = InterruptSignal()) return 128 + sig;
  switch (err) {
    case 0:
    // No such locks on this file system: the identity check at the end
    // still refuses what another pakx changed meanwhile.
    case ENOLCK: case ENOSYS: case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    // No archive to lock: ReadArchive says why.
    case ENOENT: case EACCES: case ENOTDIR: case ELOOP: case ENAMETOOLONG: case EINVAL:
      return 0;
    default:
      Error(CannotMessage("lock", archive, err) + "; nothing was changed");
      return kExitPartial;
  }
}

int CompareBytes(io::Io& io, io::Handle a, uint64_t at, io::Handle b, uint64_t bt, uint64_t n, bool* equal,
                 int* which) {
  std::vector<unsigned char> x, y;
  return CompareRanges(io, a, at, b, bt, n, equal, which, &x, &y);
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  std::size_t cut = path.size();
  while (cut > 0 && !io::IsSeparator(path[cut - 1])) --cut;
  *name = path.substr(cut);
  if (cut == 0) {
    *folder = ".";
    return;
  }
  *folder = path.substr(0, cut);
  // "/x" is in "/"; "a/x" in "a/" as well as "a".
  while (folder->size() > 1 && io::IsSeparator(folder->back()) && !io::IsDrive(folder->substr(0, folder->size() - 1)))
    folder->pop_back();
}

int SameFileAs(io::Io& io, const ArchiveFile& a, io::Handle h, bool* same) {
  *same = false;
  io::FileId id;
  uint64_t size = 0;
  if (const int err = io.Stat(h, &size, &id)) return err;
  if (id == a.id) {
    *same = true;
    return 0;
  }
  if (size != a.dir.fileSize) return 0;
  io::FileStamp mine, theirs;
  if (const int err = io.Stamp(a.handle, &mine)) return err;
  if (const int err = io.Stamp(h, &theirs)) return err;
  if (!(mine == theirs)) return 0;
  // Equal in size and to the nanosecond in both times: the same file
  // unless its first and last bytes differ.
  std::vector<unsigned char> x, y;
  bool equal = false;
  int which = 0;
  const uint64_t head = std::min<uint64_t>(size, kProbe);
  if (const int err = CompareRanges(io, a.handle, 0, h, 0, head, &equal, &which, &x, &y)) return err;
  if (equal && size > head) {
    const uint64_t tail = std::min<uint64_t>(size - head, kProbe);
    if (const int err = CompareRanges(io, a.handle, size - tail, h, size - tail, tail, &equal, &which, &x, &y))
      return err;
  }
  *same = equal;
  return 0;
}

int WriteRewrite(const RewriteInput& in, const RewriteTarget& target, std::vector<std::string>* notes) {
  io::Io& io = *in.archive->io;
  ArchiveFile& a = *in.archive;
  const std::vector<ReplacementFile>& files = *in.files;
  const bool inPlace = target.output.empty();
  // A link stays a link: the file it leads to is what the game reads, and
  // the new archive and the backup go beside that.
  std::string shownName = inPlace ? a.path : target.output;
  if (inPlace) {
    if (const int err = io.LinkTarget(a.path, &shownName)) {
      Error(CannotMessage("read", a.path, err) + "; nothing was changed");
      return kExitPartial;
    }
    if (shownName != a.path)
      notes->push_back("'" + a.path + "' is a link: the new archive is '" + shownName + "', the file it leads to");
  }
  std::string folder, name;
  SplitPath(shownName, &folder, &name);
  io::FileStamp read = in.stamp;
  if (!in.stamped) {
    if (const int err = io.Stamp(a.handle, &read)) {
      Error(CannotMessage("read", a.path, err));
      return kExitPartial;
    }
  }
  // Named as the system names the file ("02." is "02" on Windows).
  const std::string backup = io::FinalName(name) + ".orig";
  const std::string shownBackup = shownName.substr(0, shownName.size() - name.size()) + backup;

  io::Handle dir = io::kNoHandle;
  if (const int err = io.OpenDir(folder, &dir)) {
    Error(CannotMessage("open", folder, err));
    return kExitPartial;
  }
  DirCloser closeDir(io, dir);
  auto notTheBackup = [&](const std::string& what) {
    Error("'" + shownBackup + "' is there already, but it is " + what +
          ", not this archive's backup: move it away, or use --no-backup; nothing was changed");
    return kExitPartial;
  };
  // The true original, or nothing: said before a byte is written.
  auto checkBackup = [&] {
    std::string what;
    const int err = ExistingBackup(io, dir, backup, a, &what);
    if (err == ENOENT) return 0;
    if (err != 0) {
      Error(CannotMessage("read", shownBackup, err) + "; nothing was changed");
      return kExitPartial;
    }
    return what.empty() ? 0 : notTheBackup(what);
  };
  if (inPlace && target.backup) {
    if (const int code = checkBackup()) return code;
  }
  auto inUse = [&](int err) {
    if (err == EBUSY) {
      Error("cannot replace '" + shownName +
            "': another program has it open; close the program that uses it and run pakx again (nothing was "
            "changed)");
    } else {
      Error(CannotMessage("open", shownName, err) + "; nothing was changed");
    }
    return kExitPartial;
  };
  // Known before a byte is written: Windows renames nothing over a file the game holds open.
  if (const int err = io.InUse(dir, name)) return inUse(err);
  Undo undo(io, dir);
  undo.archiveName = name;
  OutputFolder names(io, dir, folder);
  // Messages name the archive or its folder: the temporary is ours.
  if (const int err = names.CreateTemporary(&undo.temp, &undo.handle)) {
    Error("cannot write the new archive into '" + folder + "': " + io::ErrorText(err) + "; nothing was changed");
    undo.temp.clear();
    return kExitPartial;
  }
  const std::string shownTemp = names.Shown(undo.temp);
  const std::string newArchive = "the new archive '" + shownName + "'";
  auto writeFailed = [&](int err) {
    Error("cannot write " + newArchive + ": " + io::ErrorText(err) + "; nothing was changed");
    return kExitPartial;
  };

  // The pieces, in order. What is written goes to the disk from the start,
  // every kWriteback bytes, so the fsync at the end waits for little more
  // than the last of it. Only a hint: a failure changes nothing.
  Copier copier(io);
  uint64_t expected = 0, flushed = 0;
  bool writeback = true;
  auto startWriteback = [&](uint64_t upTo, bool last) {
    if (!writeback || upTo - flushed < (last ? 1 : kWriteback)) return;
    if (io.StartWriteback(undo.handle, flushed, upTo - flushed) != 0) writeback = false;
    flushed = upTo;
  };
  const std::function<void(uint64_t)> onBytes = [&](uint64_t n) { startWriteback(expected += n, false); };
  for (const RewritePiece& p : in.pieces) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    if (p.kind == RewritePiece::Kind::Bytes) {
      int signal = 0;
      const int err = io::WriteFully(io, undo.handle, p.bytes.data(), p.bytes.size(), nullptr, &signal);
      if (signal != 0) return 128 + signal;
      if (err != 0) return writeFailed(err);
      expected += p.bytes.size();
      continue;
    }
    const uint64_t pieceStart = expected;
    const bool old = p.kind == RewritePiece::Kind::Old;
    const io::Handle source = old ? a.handle : files[p.file].handle;
    const std::string& sourcePath = old ? a.path : files[p.file].path;
    const CopyResult r = copier.Copy(source, old ? p.from : files[p.file].offset, p.size, undo.handle, onBytes, expected);
    switch (r.status) {
      case CopyStatus::Done: break;
      case CopyStatus::Interrupted: return 128 + r.err;
      case CopyStatus::WriteFailed: return writeFailed(r.err);
      case CopyStatus::ReadFailed:
        Error(CannotMessage("read", sourcePath, r.err) + "; nothing was changed");
        return kExitPartial;
      case CopyStatus::EndsEarly:
        Error("'" + sourcePath + "' got shorter while it was read; nothing was changed");
        return kExitPartial;
    }
    expected = pieceStart + p.size;
  }
  startWriteback(expected, true);
  io::FileId tempId;
  if (const int err = io.Stat(undo.handle, nullptr, &tempId)) return writeFailed(err);
  if (inPlace) {
    // The game reads its data as the user it runs as: the mode, owner and
    // group it had, before the flush so that they are on the disk too.
    bool ownerKept = true, groupKept = true;
    if (const int err = io.KeepOwnerAndMode(a.handle, undo.handle, &ownerKept, &groupKept)) return writeFailed(err);
    if (!ownerKept || !groupKept)
      notes->push_back("'" + shownName + "' keeps its mode" + (groupKept ? " and group" : "") + ", but not its " +
                       (ownerKept ? "group" : groupKept ? "owner" : "owner and group") +
                       ": only root may give a file to another user or to a group it is not in, so it now " +
                       (ownerKept ? "has the group of" : "belongs to") + " the user who ran pakx");
  }
  if (const int sig = InterruptSignal()) return 128 + sig;
  // The flush to the disk runs while the file is read back from the page
  // cache: both are done before the rename, and neither waits for the other.
  Flusher flush(io, undo.handle);

  // Read back: every byte against where it came from, then the directory.
  auto readBackFailed = [&](int err) {
    Error("cannot read back " + newArchive + ": " + io::ErrorText(err) + "; nothing was changed");
    return kExitPartial;
  };
  if (const int err = io.OpenRead(shownTemp, &undo.readBack)) {
    undo.readBack = io::kNoHandle;
    return readBackFailed(err);
  }
  const io::Handle back = undo.readBack;
  auto readFailed = [&](const std::string& path, int err) {
    if (path == shownTemp) return readBackFailed(err);
    Error(CannotMessage("read", path, err) + "; nothing was changed");
    return kExitPartial;
  };
  auto differs = [&](const std::string& what) {
    Error("the new archive, read back, " + what + "; nothing was changed");
    return kExitPartial;
  };
  uint64_t backSize = 0;
  io::FileId backId;
  if (const int err = io.Stat(back, &backSize, &backId)) return readFailed(shownTemp, err);
  if (!(backId == tempId)) return differs("is another file than the one written");
  if (backSize != expected)
    return differs("holds " + std::to_string(backSize) + " bytes, not " + std::to_string(expected));
  std::vector<unsigned char> bufA, bufB;
  uint64_t at = 0;
  // Pieces copied from where they stay: an unchanged entry inside one is
  // known to be equal once the piece is.
  std::vector<std::pair<uint64_t, uint64_t>> unmoved;
  for (const RewritePiece& p : in.pieces) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    bool equal = true;
    int which = 0, err = 0;
    std::string source;
    if (p.kind == RewritePiece::Kind::Bytes) {
      bufA.resize(p.bytes.size());
      std::size_t got = 0;
      err = io::ReadFully(io, back, bufA.data(), p.bytes.size(), at, &got);
      equal = got == p.bytes.size() && std::equal(bufA.begin(), bufA.begin() + got, p.bytes.begin());
      source = shownTemp;
    } else {
      const bool old = p.kind == RewritePiece::Kind::Old;
      const io::Handle src = old ? a.handle : files[p.file].handle;
      err = CompareRanges(io, back, at, src, old ? p.from : files[p.file].offset, p.size, &equal, &which, &bufA, &bufB);
      source = which == 0 ? shownTemp : old ? a.path : files[p.file].path;
      if (old && p.from == at) unmoved.emplace_back(at, at + p.size);
    }
    if (err != 0) return readFailed(source, err);
    if (!equal) return differs("differs from what was written at byte " + std::to_string(at));
    if (p.kind == RewritePiece::Kind::File) {
      // The copy equals the file as it is now; it must also be the file as
      // it was checked (its CRC-32 may be in the directory already).
      const ReplacementFile& f = files[p.file];
      const ReplacementVerdict v = CheckBytes(io, back, at, p.size, f.path, f.type ? &*f.type : nullptr, f.force);
      if (v.readError != 0) return readFailed(shownTemp, v.readError);
      if (v.crc != f.crc || !v.problems.empty()) {
        Error("'" + f.path + "' changed while pakx read it; nothing was changed");
        return kExitPartial;
      }
    }
    at += p.kind == RewritePiece::Kind::Bytes ? p.bytes.size() : p.size;
  }
  Directory fresh;
  if (const int err = ReadDirectory(io, back, backSize, &fresh)) return readFailed(shownTemp, err);
  if (!fresh.isPak || fresh.entryCount != a.dir.entryCount || fresh.usable != a.dir.usable)
    return differs("has another directory");
  std::vector<int64_t> replacedBy(a.dir.entries.size(), -1);
  for (const auto& [entry, file] : in.replaced)
    if (entry < replacedBy.size()) replacedBy[entry] = file;
  auto inUnmoved = [&](uint64_t from, uint64_t to) {
    auto it = std::upper_bound(unmoved.begin(), unmoved.end(), std::make_pair(from, UINT64_MAX));
    return it != unmoved.begin() && std::prev(it)->first <= from && to <= std::prev(it)->second;
  };
  for (std::size_t i = 0; i < a.dir.entries.size() && i < fresh.entries.size(); ++i) {
    if (const int sig = InterruptSignal()) return 128 + sig;
    const Entry& was = a.dir.entries[i];
    const Entry& now = fresh.entries[i];
    const std::string label = "entry " + std::to_string(i);
    if (was.RawName() != now.RawName()) return differs("has another name for " + label);
    bool equal = true;
    int which = 0, err = 0;
    if (replacedBy[i] >= 0) {
      const ReplacementFile& f = files[static_cast<std::size_t>(replacedBy[i])];
      if (!now.InFile(backSize) || uint64_t(now.size) != f.size) return differs("has the wrong size for " + label);
      err = CompareRanges(io, back, uint64_t(now.offset), f.handle, f.offset, f.size, &equal, &which, &bufA, &bufB);
      if (err != 0) return readFailed(which == 0 ? shownTemp : f.path, err);
      if (!equal) return differs("does not hold '" + f.path + "' as " + label);
    } else if (was.InFile(a.dir.fileSize)) {
      if (!now.InFile(backSize) || now.size != was.size) return differs("has the wrong size for " + label);
      const uint64_t from = uint64_t(now.offset), to = from + uint64_t(now.size);
      if (now.offset == was.offset && inUnmoved(from, to)) continue;
      err = CompareRanges(io, back, from, a.handle, uint64_t(was.offset), uint64_t(was.size), &equal, &which, &bufA,
                          &bufB);
      if (err != 0) return readFailed(which == 0 ? shownTemp : a.path, err);
      if (!equal) return differs("changed the bytes of " + label);
    }
  }
  io.Close(undo.readBack);  // read-only: nothing to lose
  undo.readBack = io::kNoHandle;
  if (const int err = flush.Wait()) return writeFailed(err);
  const int closeErr = io.Close(undo.handle);
  undo.handle = io::kNoHandle;
  if (closeErr != 0) return writeFailed(closeErr);
  if (const int sig = InterruptSignal()) return 128 + sig;

  // Still what was read, under the name that was read? Another program may
  // have written to it, or put another file there; then the new archive
  // would undo what it did. With -o only the file read counts: the new
  // file is made from it, whatever its name names now.
  {
    auto changed = [&] {
      Error("'" + a.path + "': the archive changed while pakx worked; nothing was changed");
      return kExitPartial;
    };
    io::FileStamp held;
    if (const int err = io.Stamp(a.handle, &held)) return readFailed(a.path, err);
    if (!(held == read)) return changed();
    if (inPlace) {
      io::Handle now = io::kNoHandle;
      int err = io.OpenReadAt(dir, name, &now);
      if (err == ENOENT || err == ELOOP || err == EISDIR || err == ESPIPE) return changed();
      if (err != 0) return readFailed(a.path, err);
      bool same = false;
      io::FileStamp named;
      err = SameFileAs(io, a, now, &same);
      if (err == 0) err = io.Stamp(now, &named);
      io.Close(now);
      if (err != 0) return readFailed(a.path, err);
      if (!same || !(named == read)) return changed();
    }
  }
  io.Close(a.handle);
  a.handle = io::kNoHandle;

  // Still free (the game may have started meanwhile)?
  if (const int err = io.InUse(dir, name)) return inUse(err);

  // The backup: the old file under a second name.
  if (inPlace && target.backup) {
    const std::string kept = "'" + shownBackup + "' was there already and is kept as it is: it is the true original";
    auto existing = [&] {
      if (const int code = checkBackup()) return code;
      notes->push_back(kept);
      return 0;
    };
    int err = io.HardLinkAt(dir, name, backup);
    if (err == 0) {
      undo.linkedBackup = backup;
      notes->push_back("the old archive is kept as '" + shownBackup + "'");
    } else if (err == EEXIST) {
      if (const int code = existing()) return code;
    } else if (HardLinkUnsupported(err)) {
      // No second names here: the old file is moved instead.
      err = io.RenameNoReplaceAt(dir, name, backup);
      if (NoReplaceUnsupported(err)) {
        err = io.StatAt(dir, backup, nullptr);
        err = err == 0 ? EEXIST : err == ENOENT ? io.RenameAt(dir, name, backup) : err;
      }
      if (err == 0) {
        undo.movedBackup = backup;
        notes->push_back("the old archive is kept as '" + shownBackup + "'");
      } else if (err == EEXIST) {
        if (const int code = existing()) return code;
      } else {
        Error("cannot rename '" + shownName + "' to '" + shownBackup + "': " + io::ErrorText(err) +
              "; nothing was changed");
        return kExitPartial;
      }
    } else {
      Error(CannotMessage("link", shownBackup, err) + "; nothing was changed");
      return kExitPartial;
    }
  }
  if (const int sig = InterruptSignal()) return 128 + sig;

  if (const int err = io.RenameAt(dir, undo.temp, name)) {
    if (err == EBUSY) return inUse(err);
    Error("cannot put " + newArchive + " in place: " + io::ErrorText(err) + "; nothing was changed");
    return kExitPartial;
  }
  // The new archive has the name: nothing to undo any more.
  undo.temp.clear();
  undo.linkedBackup.clear();
  undo.movedBackup.clear();
  if (const int err = io.SyncDir(dir)) {
    Error(CannotMessage("flush", folder, err) + ": the new archive is in place, but a power loss now may undo that");
    return kExitPartial;
  }
  return kExitOk;
}

}  // namespace pakx
