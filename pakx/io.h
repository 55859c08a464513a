// The one seam between pakx and the operating system.
//
// Every file system call of pakx goes through an Io, one virtual call per
// system call, so a test can make the N-th call fail, come back short or
// return a chosen error. The build links one backend (io_posix.cpp or
// io_win32.cpp). Errors are errno values on every platform (the Windows
// backend maps its codes), so messages read the same everywhere.
#pragma once

#include "pakx/libpak_names.h"  // libpak's names, unqualified

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pakx::io {

// A descriptor on POSIX, a HANDLE on Windows. A directory handle is a
// descriptor on POSIX and an opaque token on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Identity of a file: device and inode, or volume serial and file index.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What else tells two names of one file apart from two files, where
// identities are not to be trusted (a FUSE folder that ignores case gives
// each spelling of a name its own inode): size and times in nanoseconds
// (POSIX: modified and status change; Windows: last write and creation).
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

enum class StdStream { Input, Output, Error };

// What a name is, told without opening it.
enum class FileType { Regular, Directory, Link, Pipe, Device, Socket, Other };
// "a FIFO", "a device", ... for messages.
const char* FileTypeText(FileType type);

// Not a system error: a file created in the output folder is not in the
// folder held open (Windows: a link on the way now leads elsewhere).
inline constexpr int kFolderMoved = 10000;

// Every function returns 0 or an errno value.
class Io {
 public:
  virtual ~Io() = default;

  // Read-only; the archive is never opened any other way. Never waits: a
  // FIFO opens at once (POSIX: O_NONBLOCK, cleared again for a regular file)
  // and Stat then says ESPIPE.
  virtual int OpenRead(const std::string& path, Handle* h) = 0;
  // fstat: size and identity of an open file; EISDIR for a folder, ESPIPE
  // for a pipe, socket or device.
  virtual int Stat(Handle h, uint64_t* size, FileId* id) = 0;
  // lstat: what `path` names, a last link not followed (Windows: a device
  // name such as NUL or COM1 in any folder is a Device); ENOENT when nothing
  // is there. Nothing is opened: a FIFO or device is left untouched.
  virtual int TypeOf(const std::string& /*path*/, FileType* /*type*/) { return ENOSYS; }
  // pread: `*done` < n only at the end of the file (or when a test says so).
  virtual int ReadAt(Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) = 0;
  // write at the current position; may come back short.
  virtual int Write(Handle h, const void* buf, std::size_t n, std::size_t* done) = 0;
  // In-kernel copies of up to n bytes from `in` at `offset` to the current
  // position of `out`. ENOSYS, EXDEV, EINVAL or EOPNOTSUPP mean "not here,
  // use the next method"; Windows has neither.
  virtual int CopyRange(Handle in, uint64_t offset, Handle out, std::size_t n, std::size_t* done) = 0;
  virtual int SendFile(Handle in, uint64_t offset, Handle out, std::size_t n, std::size_t* done) = 0;
  virtual int Close(Handle h) = 0;
  // fsync / FlushFileBuffers: the file's data and size are on the disk.
  virtual int Sync(Handle /*h*/) { return ENOSYS; }
  // Starts writing [offset, offset + n) of a file to the disk without
  // waiting (sync_file_range), so a later Sync has less to wait for.
  // ENOSYS where there is no such call (Windows): nothing to do.
  virtual int StartWriteback(Handle /*h*/, uint64_t /*offset*/, uint64_t /*n*/) { return ENOSYS; }
  // Size and times of an open file.
  virtual int Stamp(Handle /*h*/, FileStamp* /*stamp*/) { return ENOSYS; }
  // Size and times of `name` in `dir` (a link itself, not what it points
  // to); ENOENT when there is none.
  virtual int StampAt(Handle /*dir*/, const std::string& /*name*/, FileStamp* /*stamp*/) { return ENOSYS; }

  // One level; EEXIST when something is there already.
  virtual int MakeDir(const std::string& path) = 0;
  // Removes an empty folder.
  virtual int RemoveDir(const std::string& /*path*/) { return ENOSYS; }
  // The longest name, in bytes, the folder `path` takes (pathconf's
  // NAME_MAX); ENOENT when there is no such folder, ENOSYS where the system
  // does not say.
  virtual int NameMax(const std::string& /*path*/, std::size_t* /*bytes*/) { return ENOSYS; }
  virtual int OpenDir(const std::string& path, Handle* dir) = 0;
  // The names in a folder but "." and "..", in no order.
  virtual int ListDir(const std::string& /*path*/, std::vector<std::string>* /*names*/) { return ENOSYS; }
  virtual int CloseDir(Handle dir) = 0;
  // fsync of the folder: the names made, moved and removed in it are on
  // the disk. Windows: nothing to do (its file systems log names), 0.
  virtual int SyncDir(Handle /*dir*/) { return ENOSYS; }
  // Identity of `name` in `dir`; ENOENT when there is none.
  virtual int StatAt(Handle dir, const std::string& name, FileId* id) = 0;
  // Creates `name` in `dir` exclusively (EEXIST when it exists), write-only.
  virtual int CreateAt(Handle dir, const std::string& name, Handle* h) = 0;
  // Renames within `dir`, replacing `to`.
  virtual int RenameAt(Handle dir, const std::string& from, const std::string& to) = 0;
  // Renames within `dir` only if `to` is free: EEXIST when it is taken.
  // ENOSYS, EINVAL or EOPNOTSUPP: this file system cannot say; the caller
  // links and unlinks instead.
  virtual int RenameNoReplaceAt(Handle /*dir*/, const std::string& /*from*/, const std::string& /*to*/) {
    return ENOSYS;
  }
  // A second name for the file `from` in `dir`; EEXIST when `to` is taken.
  virtual int HardLinkAt(Handle /*dir*/, const std::string& /*from*/, const std::string& /*to*/) { return ENOSYS; }
  virtual int UnlinkAt(Handle dir, const std::string& name) = 0;
  // EBUSY when another program holds `name` open so that it cannot be
  // replaced or renamed (Windows: opened without sharing deletion, as games
  // open their data); 0 when it can, or is not there. POSIX: always 0.
  virtual int InUse(Handle /*dir*/, const std::string& /*name*/) { return 0; }
  // A write-only file in `dir` without a name (O_TMPFILE): it vanishes if
  // pakx dies before LinkAt names it. ENOSYS, EOPNOTSUPP, EISDIR or EINVAL
  // mean "not here, use a named temporary".
  virtual int CreateUnnamedAt(Handle /*dir*/, Handle* /*h*/) { return ENOSYS; }
  // A file in `dir` that pakx writes and reads back itself and that no one
  // else sees: without a name (O_TMPFILE), else a named ".pakx-scratch-…"
  // removed at once (POSIX) or when its handle closes, which the system does
  // for a process that dies too (Windows). Gone once closed.
  virtual int CreateScratchAt(Handle /*dir*/, Handle* /*h*/) { return ENOSYS; }
  // Gives the unnamed file `h` the name `name` in `dir`; never replaces:
  // EEXIST when the name is taken.
  virtual int LinkAt(Handle /*h*/, Handle /*dir*/, const std::string& /*name*/) { return ENOSYS; }

  // A read-only view of [offset, offset + n) of a file, offset a multiple of
  // 4096. Any error: copy another way. A page past the end of a file that
  // shrank raises SIGBUS when touched (see RunMapped).
  virtual int MapRead(Handle /*h*/, uint64_t /*offset*/, std::size_t /*n*/, const void** /*view*/) { return ENOSYS; }
  virtual int Unmap(const void* /*view*/, std::size_t /*n*/) { return ENOSYS; }

  // Standard streams, already open; never closed by pakx. EBADF for one
  // that pakx was started without.
  virtual int StdHandle(StdStream which, Handle* h) = 0;
  virtual bool IsTerminal(Handle h) = 0;
  // poll without waiting: whether a write of up to kWriteWithoutWaiting
  // bytes to `h` goes through now (or fails at once). Where the system
  // cannot tell (Windows), true.
  virtual int Writable(Handle /*h*/, bool* ready) {
    *ready = true;
    return 0;
  }
  // The one lock every pakx that changes the file at `path` holds for its
  // whole run (advisory: other programs do not see it). Taken on the file
  // the name leads to (links followed), and again should the name lead to
  // another file once it is had, as after another pakx's rename. wait:
  // until it is free (EINTR once the interrupt flag is set); else
  // EWOULDBLOCK while another pakx holds it. ENOLCK, ENOSYS or EOPNOTSUPP: no such
  // locks here. Released by Unlock, or when the process ends however it ends.
  virtual int Lock(const std::string& /*path*/, bool /*wait*/, Handle* /*lock*/) { return ENOSYS; }
  virtual int Unlock(Handle /*lock*/) { return 0; }
  // Opens `name` in `dir` read-only without following a link (ELOOP) and
  // without waiting for a FIFO's writer; EISDIR for a folder, ESPIPE for a
  // FIFO, device or socket.
  virtual int OpenReadAt(Handle /*dir*/, const std::string& /*name*/, Handle* /*h*/) { return ENOSYS; }
  // Gives the file `to` the mode of `from`, and its owner and group where
  // this process may (*ownerKept, *groupKept false when it may not; the
  // mode is kept either way). Windows: nothing to do (a new file takes its
  // folder's permissions), 0.
  virtual int KeepOwnerAndMode(Handle /*from*/, Handle /*to*/, bool* ownerKept, bool* groupKept) {
    *ownerKept = *groupKept = true;
    return 0;
  }
  // The path a link leads to, links resolved all the way (the file a
  // program opening `path` reads); `path` itself when it is no link.
  virtual int LinkTarget(const std::string& path, std::string* target) {
    *target = path;
    return 0;
  }

  // Whether the file system of folder `dir` keeps its files in memory
  // (tmpfs, ramfs: no journal, no disk); false where the system cannot tell.
  virtual bool InMemory(Handle /*dir*/) { return false; }
};

// What a pipe takes at once when poll says it has room (PIPE_BUF's floor).
inline constexpr std::size_t kWriteWithoutWaiting = 512;

// The platform backend.
Io& System();
// The Io all of pakx uses: the backend unless a test installed another.
Io& Current();
// Installs `io` (nullptr: the backend again); returns the previous one.
Io* Install(Io* io);

// "No such file or directory" for ENOENT, the same text on every platform.
std::string ErrorText(int err);

// Reads until n bytes or the end of the file; retries short reads and EINTR.
int ReadFully(Io& io, Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done);
// Writes all n bytes; retries short writes and EINTR. With `signal`, the
// interrupt flag is checked before every write: when set, stops early with
// *signal the signal number and returns 0. Without it, once the flag is set
// only what the reader takes without waiting is written (kWriteWithoutWaiting
// at a time while Writable says so), then EINTR: a full pipe or a reader
// that stopped cannot keep an interrupted pakx. `put` (may be null) hears
// how much was written.
int WriteFully(Io& io, Handle h, const void* buf, std::size_t n, std::size_t* put = nullptr,
               int* signal = nullptr);

// Maps [offset, offset + n) of `h` (widened down to a page) and runs
// use(bytes) over it, guarded against a page the file lost meanwhile.
enum class MapRun {
  Done,
  Refused,   // nothing was mapped: read another way
  PageLost,  // the file shrank under the view: a read error
};
// *keepMapping turns false when unmapping failed: map no more.
MapRun RunMapped(Io& io, Handle h, uint64_t offset, std::size_t n, void (*use)(const unsigned char*, void*),
                 void* context, bool* keepMapping);
template <class F>
MapRun RunMapped(Io& io, Handle h, uint64_t offset, std::size_t n, F& use, bool* keepMapping) {
  return RunMapped(
      io, h, offset, n, [](const unsigned char* bytes, void* f) { (*static_cast<F*>(f))(bytes); }, &use,
      keepMapping);
}

// Runs `touch`; false if it raised SIGBUS instead of dying of it (Windows:
// just runs it). `touch` must own nothing that needs destroying.
bool GuardBusErrors(void (*touch)(void*), void* context);

// ---- platform rules (io_posix.cpp / io_win32.cpp) ----

// Names that differ only in case are one file (Windows).
extern const bool kFoldsCase;
extern const char kSeparator;  // the one pakx writes
bool IsSeparator(char c);
// A leading part of a path that is no folder to create ("C:").
bool IsDrive(std::string_view prefix);
// `dir` and `name` with the platform's separator; "." or "" adds nothing.
std::string JoinPath(const std::string& dir, std::string_view name);
// The name a file gets from `name` (Windows drops trailing dots and
// spaces: "02." and "02 " are "02"); `name` elsewhere.
std::string FinalName(const std::string& name);
// mkdir -p: 0 or errno; `made` (when given) hears each folder it made,
// outermost first.
int MakeDirs(Io& io, const std::string& path, std::vector<std::string>* made = nullptr);
// The cores this process may run on (its affinity), not all the machine has.
unsigned UsableCores();
// How many files to write at once into `dir` (kNoHandle: unknown), by the
// class of its file system, as measured by bench/run.
unsigned DefaultWriters(Io& io, Handle dir);

// The arguments as UTF-8 (on Windows from the wide command line), without
// the program name.
std::vector<std::string> CommandLine(int argc, char** argv);
// Console output in UTF-8 with \n line ends (Windows); nothing elsewhere.
void PrepareConsole();
// Windows, started by a double click (alone on a console of its own, which
// closes with it): asks for Enter before exiting, and says true. Elsewhere,
// or from a command prompt or with redirected input or output: false.
bool KeepConsoleOpen();

}  // namespace pakx::io
