#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/rewrite.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pakx/directory.h"
#include "pakx/interrupt.h"
#include "pakx/output/commit.h"
#include "pakx/output/temp_file.h"
#include "pakx/output_folder.h"
#include "pakx/report.h"

namespace pakx {

namespace {

constexpr uint64_t kWriteback = 32u << 20;
// Threads that read back while the kernel copies: with the copying thread,
// more than the page cache's bandwidth needs.
constexpr unsigned kCheckers = 4;

using Failed = std::optional<WriteFailure>;

// fsync of a file on a thread of its own; joined by Wait() or at the latest
// when it goes out of scope.
class Flusher {
 public:
  Flusher(io::Io& io, io::Handle h) : thread_([this, &io, h] { err_ = io.Sync(h); }) {}
  // An early return while Sync runs waits here, so Undo cannot close the handle under the thread.
  ~Flusher() { Wait(); }
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  // Declared before thread_, so that it is set to 0 before the thread starts and can store its
  // result.
  int err_ = 0;
  std::thread thread_;
};

// Starts the writing of what is written to the disk (sync_file_range) on a
// thread of its own, every kWriteback bytes, so the copy never waits for the
// disk's queue and the fsync at the end waits for little more than the
// last of it. Only a hint: a failure changes nothing, and stops it.
class Writeback {
 public:
  Writeback(io::Io& io, io::Handle h) : io_(io), h_(h), thread_([this] { Run(); }) {}
  // Not finished (the rewrite failed): what is left is not sent.
  ~Writeback() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      last_ = abandoned_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // The first upTo bytes are written.
  void Written(uint64_t upTo) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      written_ = upTo;
      if (written_ - flushed_ < kWriteback) return;
    }
    wake_.notify_one();
  }
  // Everything is written: the rest goes too, and the thread ends.
  void Finish(uint64_t size) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      written_ = size;
      last_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    bool on = true;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return last_ || written_ - flushed_ >= kWriteback; });
      if (abandoned_) return;
      const uint64_t from = flushed_, to = written_;
      const bool last = last_;
      flushed_ = to;
      if (on && to > from) {
        hold.unlock();
        on = io_.StartWriteback(h_, from, to - from) == 0;
        hold.lock();
      }
      if (last && flushed_ == written_) return;
    }
  }

  io::Io& io_;
  io::Handle h_;
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t written_ = 0, flushed_ = 0;
  bool last_ = false, abandoned_ = false;
  std::thread thread_;
};

struct DirHandle {
  io::Io& io;
  io::Handle h = io::kNoHandle;
  ~DirHandle() {
    if (h != io::kNoHandle) io.CloseDir(h);
  }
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

// Where the progress line counts an entry done: the byte of the new file
// its data ends at, for entries whose data lies whole in one piece.
std::vector<uint64_t> EntryEnds(const RewriteInput& in) {
  struct OldPiece {
    uint64_t from, to, at;  // [from, to) of the old file, at `at` in the new one
  };
  std::vector<OldPiece> old;
  std::vector<uint64_t> replacementEnd(in.files->size(), 0);
  uint64_t at = 0;
  for (const Piece& p : in.pieces) {
    if (p.kind == Piece::Kind::Old) old.push_back({p.from, p.from + p.size, at});
    if (p.kind == Piece::Kind::Replacement && p.replacement < replacementEnd.size())
      replacementEnd[p.replacement] = at + p.size;
    at += p.size;
  }
  std::sort(old.begin(), old.end(), [](const OldPiece& x, const OldPiece& y) { return x.from < y.from; });
  const Directory& dir = in.archive->dir;
  std::vector<int64_t> replacedBy(dir.entries.size(), -1);
  for (const auto& [entry, file] : in.replaced)
    if (entry < replacedBy.size() && file < replacementEnd.size()) replacedBy[entry] = file;
  std::vector<uint64_t> ends;
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    const Entry& e = dir.entries[i];
    if (replacedBy[i] >= 0) {
      ends.push_back(replacementEnd[static_cast<std::size_t>(replacedBy[i])]);
      continue;
    }
    if (!e.InFile(dir.fileSize) || e.size == 0) continue;
    const uint64_t from = uint64_t(e.offset), to = from + uint64_t(e.size);
    auto it = std::upper_bound(old.begin(), old.end(), from, [](uint64_t v, const OldPiece& p) { return v < p.from; });
    if (it == old.begin()) continue;
    --it;
    if (to <= it->to) ends.push_back(it->at + (to - it->from));
  }
  std::sort(ends.begin(), ends.end());
  return ends;
}

// One rewrite, from the first look at the folder to the flush of the new
// name. What is left when it ends without Commit() having named the new
// archive (the temporary, a read-back handle) goes with it.
class Transaction {
 public:
  Transaction(const RewriteInput& in, const RewriteTarget& target, std::vector<std::string>* notes)
      : in_(in),
        target_(target),
        notes_(*notes),
        io_(*in.archive->io),
        a_(*in.archive),
        inPlace_(target.output.empty()),
        dir_{io_},
        progress_(io_, target.progress, 0, PiecesSize(in.pieces)) {}
  ~Transaction() { progress_.Finish(); }

  Failed Run() {
    if (Failed f = Locate()) return f;
    if (Failed f = Write()) return f;
    if (Failed f = Verify()) return f;
    if (Failed f = StillTheArchive()) return f;
    return Commit();
  }

 private:
  static WriteFailure Whole(std::string text) { return WriteFailure::Said(std::move(text), true); }
  WriteFailure InUse(int err) const {
    if (err == EBUSY)
      return Whole("cannot replace '" + shownName_ +
                   "': another program has it open; close the program that uses it and run pakx again (nothing was "
                   "changed)");
    return WriteFailure::Cannot("open", shownName_, err);
  }
  WriteFailure WriteFailed(int err) const { return WriteFailure::Cannot("write the new archive", shownName_, err); }

  // The archive, its folder and the backup's name; what can be refused
  // before a byte is written.
  Failed Locate() {
    // A link stays a link: the file it leads to is what the game reads, and
    // the new archive and the backup go beside that.
    shownName_ = inPlace_ ? a_.path : target_.output;
    if (inPlace_) {
      if (const int err = io_.LinkTarget(a_.path, &shownName_)) return WriteFailure::Cannot("read", a_.path, err);
      if (shownName_ != a_.path)
        notes_.push_back("'" + a_.path + "' is a link: the new archive is '" + shownName_ + "', the file it leads to");
    }
    SplitPath(shownName_, &folder_, &name_);
    read_ = in_.stamp;
    if (!in_.stamped) {
      if (const int err = io_.Stamp(a_.handle, &read_)) return Whole(CannotMessage("read", a_.path, err));
    }
    // Named as the system names the file ("02." is "02" on Windows).
    backup_ = io::FinalName(name_) + ".orig";
    shownBackup_ = shownName_.substr(0, shownName_.size() - name_.size()) + backup_;
    if (const int err = io_.OpenDir(folder_, &dir_.h)) {
      dir_.h = io::kNoHandle;
      return Whole(CannotMessage("open", folder_, err));
    }
    if (inPlace_ && target_.backup) {
      if (Failed f = CheckBackup()) return f;
    }
    // Known before a byte is written: Windows renames nothing over a file the game holds open.
    if (const int err = io_.InUse(dir_.h, name_)) return InUse(err);
    return std::nullopt;
  }

  // The true original, or nothing: said before a byte is written.
  Failed CheckBackup() {
    std::string what;
    const int err = ExistingBackup(io_, dir_.h, backup_, a_, &what);
    if (err == ENOENT || (err == 0 && what.empty())) return std::nullopt;
    if (err != 0) return WriteFailure::Cannot("read", shownBackup_, err);
    return WriteFailure::Said("'" + shownBackup_ + "' is there already, but it is " + what +
                              ", not this archive's backup: move it away, or use --no-backup");
  }

  // The temporary, the pieces into it, read back as they go; its mode and
  // owner.
  Failed Write() {
    folder_out_.emplace(io_, dir_.h, folder_);
    temp_.emplace(*folder_out_);
    // Messages name the archive or its folder: the temporary is ours.
    if (const int err = temp_->Create(false)) return WriteFailure::Cannot("write the new archive into", folder_, err);
    sources_.old = a_.handle;
    sources_.oldPath = a_.path;
    sources_.files = in_.files;
    check_.emplace(io_, in_.pieces, sources_, folder_out_->Shown(temp_->name()), shownName_,
                   std::min(kCheckers, io::UsableCores()));
    const std::vector<uint64_t> ends = target_.progress ? EntryEnds(in_) : std::vector<uint64_t>{};
    progress_.Entries(ends.size());
    std::size_t entriesDone = 0;
    uint64_t shown = 0;
    const io::Handle out = temp_->handle();
    writeback_.emplace(io_, out);
    const auto written = [&](uint64_t upTo) {
      writeback_->Written(upTo);
      check_->Written(upTo);
      if (!target_.progress) return;
      progress_.Bytes(upTo - shown);
      shown = upTo;
      for (; entriesDone < ends.size() && ends[entriesDone] <= upTo; ++entriesDone) progress_.Entry();
    };
    if (Failed f = WritePieces(io_, in_.pieces, sources_, out, "write the new archive", shownName_, written)) return f;
    size_ = PiecesSize(in_.pieces);
    writeback_->Finish(size_);
    if (const int err = io_.Stat(out, nullptr, &tempId_)) return WriteFailed(err);
    if (inPlace_) {
      // The game reads its data as the user it runs as: the mode, owner and
      // group it had, before the flush so that they are on the disk too.
      bool ownerKept = true, groupKept = true;
      if (const int err = io_.KeepOwnerAndMode(a_.handle, out, &ownerKept, &groupKept)) return WriteFailed(err);
      if (!ownerKept || !groupKept)
        notes_.push_back("'" + shownName_ + "' keeps its mode" + (groupKept ? " and group" : "") + ", but not its " +
                         (ownerKept ? "group" : groupKept ? "owner" : "owner and group") +
                         ": only root may give a file to another user or to a group it is not in, so it now " +
                         (ownerKept ? "has the group of" : "belongs to") + " the user who ran pakx");
    }
    return std::nullopt;
  }

  // The rest of the read-back, beside the flush to the disk: both are done
  // before the rename, and neither waits for the other.
  Failed Verify() {
    if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    flush_.emplace(io_, temp_->handle());
    if (Failed f = check_->Finish(tempId_, size_)) return f;
    if (Failed f = CheckEntries(io_, check_->back(), size_, shownName_, a_, *in_.files, in_.replaced, check_->unmoved()))
      return f;
    check_.reset();  // the read-back handle: read-only, nothing to lose
    if (const int err = flush_->Wait()) return WriteFailed(err);
    if (const int err = temp_->Close()) return WriteFailed(err);
    if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    return std::nullopt;
  }

  // Still what was read, under the name that was read? Another program may
  // have written to it, or put another file there; then the new archive
  // would undo what it did. With -o only the file read counts: the new
  // file is made from it, whatever its name names now.
  Failed StillTheArchive() {
    const WriteFailure changed = WriteFailure::Said("'" + a_.path + "': the archive changed while pakx worked");
    io::FileStamp held;
    if (const int err = io_.Stamp(a_.handle, &held)) return WriteFailure::Cannot("read", a_.path, err);
    if (!(held == read_)) return changed;
    if (inPlace_) {
      io::Handle now = io::kNoHandle;
      int err = io_.OpenReadAt(dir_.h, name_, &now);
      if (err == ENOENT || err == ELOOP || err == EISDIR || err == ESPIPE) return changed;
      if (err != 0) return WriteFailure::Cannot("read", a_.path, err);
      bool same = false;
      io::FileStamp named;
      err = SameFileAs(io_, a_, now, &same);
      if (err == 0) err = io_.Stamp(now, &named);
      io_.Close(now);
      if (err != 0) return WriteFailure::Cannot("read", a_.path, err);
      if (!same || !(named == read_)) return changed;
    }
    io_.Close(a_.handle);
    a_.handle = io::kNoHandle;
    // Still free (the game may have started meanwhile)?
    if (const int err = io_.InUse(dir_.h, name_)) return InUse(err);
    return std::nullopt;
  }

  // The backup (the old file under a second name), the new archive under
  // the name, the names on the disk.
  Failed Commit() {
    const std::string keptAs = "the old archive is kept as '" + shownBackup_ + "'";
    CommitMode mode = inPlace_ && target_.backup ? CommitMode::ReplaceKeepingBackup : CommitMode::Replace;
    if (mode == CommitMode::Replace) {
      if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    }
    Committed c = pakx::Commit(*temp_, name_, mode, backup_);
    if (c.outcome == Committed::Outcome::BackupTaken) {
      if (Failed f = CheckBackup()) return f;
      notes_.push_back("'" + shownBackup_ + "' was there already and is kept as it is: it is the true original");
      if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
      mode = CommitMode::Replace;
      c = pakx::Commit(*temp_, name_, mode);
    } else if (c.outcome == Committed::Outcome::Done && mode == CommitMode::ReplaceKeepingBackup) {
      notes_.push_back(keptAs);
    }
    switch (c.outcome) {
      case Committed::Outcome::Done: break;
      case Committed::Outcome::Interrupted: return WriteFailure::Interrupted(c.err);
      default:
        if (std::string_view(c.verb) == "link") return WriteFailure::Cannot("link", shownBackup_, c.err);
        if (std::string_view(c.verb) == "rename")
          return WriteFailure::Said("cannot rename '" + shownName_ + "' to '" + shownBackup_ + "': " +
                                    io::ErrorText(c.err));
        if (c.err == EBUSY) return InUse(c.err);
        return WriteFailure::Said("cannot put the new archive '" + shownName_ + "' in place: " + io::ErrorText(c.err));
    }
    if (const int err = io_.SyncDir(dir_.h))
      return Whole(CannotMessage("flush", folder_, err) +
                   ": the new archive is in place, but a power loss now may undo that");
    return std::nullopt;
  }

  const RewriteInput& in_;
  const RewriteTarget& target_;
  std::vector<std::string>& notes_;
  io::Io& io_;
  ArchiveFile& a_;
  const bool inPlace_;
  std::string shownName_, folder_, name_, backup_, shownBackup_;
  io::FileStamp read_;
  DirHandle dir_;
  Progress progress_;
  // Destroyed in reverse: the flush joined, the read-back closed, then the
  // temporary closed and removed, before the folder is closed.
  std::optional<OutputFolder> folder_out_;
  std::optional<TempFile> temp_;
  PieceSources sources_;
  std::optional<PieceCheck> check_;
  std::optional<Writeback> writeback_;
  std::optional<Flusher> flush_;
  io::FileId tempId_;
  uint64_t size_ = 0;
};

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

// data/02 gives the folder data and the name 02, a plain 02 gives the folder ".", and /02 keeps
// "/" because one character must stay. A separator after a drive stays too, since on Windows C:
// alone means the current folder of that drive.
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

int WriteRewrite(const RewriteInput& in, const RewriteTarget& target, std::vector<std::string>* notes) {
  const Failed f = Transaction(in, target, notes).Run();
  if (!f) return kExitOk;
  if (f->signal != 0) return 128 + f->signal;
  Error(f->whole ? f->text : f->Message() + "; nothing was changed");
  return kExitPartial;
}

}  // namespace pakx
