// POSIX backend of the Io seam: descriptors, *at calls relative to the
// output folder, and the kernel's own copies.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#ifdef __linux__
#include <linux/magic.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/vfs.h>
#endif

#include <cstdio>  // renameat2
#include <thread>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/interrupt.h"
#include "pakx/io.h"

namespace pakx::io {

namespace {

// Implements the Io interface with plain POSIX calls; a Handle here is a file descriptor in a
// wider type. The int methods return 0 or an errno value and give their results through out
// parameters, and reads, writes and copies may move fewer bytes than asked, as told in done.
// System() hands out one instance for the process, whose constructor first fills closed standard
// descriptors, so it has to run before other files are opened. Views from MapRead can raise SIGBUS
// when touched, which GuardBusErrors turns into a false result. The remaining functions answer for
// the platform's path rules, arguments and core count.
int Fd(Handle h) { return static_cast<int>(h); }

// Times become nanoseconds in one integer: 1 s and 500000000 ns give 1500000000. Seconds are
// widened before the multiplication, which would overflow a 32-bit time_t. The change time is
// there because a program can set the modification time back, but not this one.
FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

class PosixIo final : public Io {
 public:
  PosixIo() {
    // A standard stream closed by the caller: the archive, opened next,
    // would get its descriptor and be written to as standard output.
    for (int fd = 0; fd < 3; ++fd) {
      // Only EBADF means that the descriptor is closed.
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      closed_[fd] = true;
      // open() takes the lowest free number, and lower ones were dealt with in earlier rounds, so
      // this is normally fd itself and nothing needs moving.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  int OpenRead(const std::string& path, Handle* h) override {
    // A FIFO would keep open() waiting for a writer; a file reads as ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // O_NONBLOCK was for the open alone. On a pipe it stays set, so a read that finds no data
      // there returns EAGAIN instead of waiting.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    *h = fd;
    return 0;
  }
  int TypeOf(const std::string& path, FileType* type) override {
    struct stat st {};
    // lstat, so that a link is reported as Link and not as what it leads to.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    *type = S_ISREG(st.st_mode)   ? FileType::Regular
            : S_ISDIR(st.st_mode) ? FileType::Directory
            : S_ISLNK(st.st_mode) ? FileType::Link
            : S_ISFIFO(st.st_mode) ? FileType::Pipe
            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? FileType::Device
            : S_ISSOCK(st.st_mode) ? FileType::Socket
                                   : FileType::Other;
    return 0;
  }
  // Either out pointer may be null. Device and inode together identify a file, whatever name it
  // was opened by.
  int Stat(Handle h, uint64_t* size, FileId* id) override {
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return ESPIPE;  // a pipe or device: no size, no positions
    if (size) *size = static_cast<uint64_t>(st.st_size);
    if (id) *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
  }
  // pread leaves the descriptor's own position alone, so threads can read from one handle at
  // different offsets. Success with 0 bytes done means the end of the file.
  int ReadAt(Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override {
    const ssize_t r = ::pread(Fd(h), buf, n, static_cast<off_t>(offset));
    if (r < 0) return errno;
    *done = static_cast<std::size_t>(r);
    return 0;
  }
  int Write(Handle h, const void* buf, std::size_t n, std::size_t* done) override {
    const ssize_t r = ::write(Fd(h), buf, n);
    if (r < 0) return errno;
    *done = static_cast<std::size_t>(r);
    return 0;
  }
  int CopyRange(Handle in, uint64_t offset, Handle out, std::size_t n, std::size_t* done) override {
#ifdef __linux__
    off_t from = static_cast<off_t>(offset);
    // The kernel advances the local from, not the position of in; the null pointer makes it write
    // at out's own position and advance that. With offset 4096, n 1000 and out at 300, a full copy
    // reads bytes 4096 to 5095 and leaves out at 1300.
    const ssize_t r = ::copy_file_range(Fd(in), &from, Fd(out), nullptr, n, 0);
    if (r < 0) return errno;
    *done = static_cast<std::size_t>(r);
    return 0;
#else
    (void)in; (void)offset; (void)out; (void)n; (void)done;
    return ENOSYS;
#endif
  }
  int SendFile(Handle in, uint64_t offset, Handle out, std::size_t n, std::size_t* done) override {
#ifdef __linux__
    off_t from = static_cast<off_t>(offset);
    // sendfile takes the output first. Unlike copy_file_range it can also write to a pipe or
    // socket.
    const ssize_t r = ::sendfile(Fd(out), Fd(in), &from, n);
    if (r < 0) return errno;
    *done = static_cast<std::size_t>(r);
    return 0;
#else
    (void)in; (void)offset; (void)out; (void)n; (void)done;
    return ENOSYS;
#endif
  }
  int Close(Handle h) override { return ::close(Fd(h)) == 0 ? 0 : errno; }
  int Sync(Handle h) override { return ::fsync(Fd(h)) == 0 ? 0 : errno; }
  int StartWriteback(Handle h, uint64_t offset, uint64_t n) override {
#ifdef __linux__
    // Starts writing dirty pages without waiting for them to reach the disk, and writes no
    // metadata: durability still takes a Sync.
    return ::sync_file_range(Fd(h), static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : errno;
#else
    (void)h; (void)offset; (void)n;
    return ENOSYS;
#endif
  }
  int Stamp(Handle h, FileStamp* stamp) override {
    struct stat st {};
    if (::fstat(Fd(h), &st) != 0) return errno;
    *stamp = StampOf(st);
    return 0;
  }
  int StampAt(Handle dir, const std::string& name, FileStamp* stamp) override {
    struct stat st {};
    // A link at this name is stamped itself, not its target.
    if (::fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *stamp = StampOf(st);
    return 0;
  }

  int MakeDir(const std::string& path) override {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  }
  int RemoveDir(const std::string& path) override { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }
  int NameMax(const std::string& path, std::size_t* bytes) override {
    // pathconf returns -1 both for an error and for "no limit"; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const long n = ::pathconf(path.c_str(), _PC_NAME_MAX);
    if (n <= 0) return errno != 0 ? errno : ENOSYS;  // -1 without errno: no limit
    *bytes = static_cast<std::size_t>(n);
    return 0;
  }
  int OpenDir(const std::string& path, Handle* dir) override {
    // The descriptor stays with this folder even if its path is renamed or replaced later, so the
    // *At calls keep working in the same place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    *dir = fd;
    return 0;
  }
  int CloseDir(Handle dir) override { return Close(dir); }
  int ListDir(const std::string& path, std::vector<std::string>* names) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno;
    names->clear();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names->push_back(n);
      // readdir returns null at the end and on an error alike. Building the string may have
      // changed errno, so it is cleared before every call.
      errno = 0;
    }
    // Saved first, because closedir may overwrite errno.
    const int err = errno;
    ::closedir(d);
    return err;
  }
  // Syncing a file does not cover its name: new and renamed entries become durable through the
  // folder.
  int SyncDir(Handle dir) override { return ::fsync(Fd(dir)) == 0 ? 0 : errno; }
  int StatAt(Handle dir, const std::string& name, FileId* id) override {
    struct stat st {};
    if (::fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (id) *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
  }
  int CreateScratchAt(Handle dir, Handle* h) override {
#ifdef O_TMPFILE
    const int unnamed = ::openat(Fd(dir), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
      *h = unnamed;
      return 0;
    }
    // These errors mean that the kernel or file system does not know O_TMPFILE, and a named file
    // is tried instead. Others, such as ENOSPC, are returned.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) return errno;
#endif
    static std::atomic<unsigned> next{0};
    for (int tries = 0;; ++tries) {
      // The process id separates running processes and the atomic counter separates threads:
      // process 1234 tries .pakx-scratch-1234-0.tmp, then .pakx-scratch-1234-1.tmp.
      const std::string name = ".pakx-scratch-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + ".tmp";
      const int fd = ::openat(Fd(dir), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // A taken name moves on to the next number; the attempt with tries at 100 is the last.
      if (fd < 0 && errno == EEXIST && tries < 100) continue;
      if (fd < 0) return errno;
      // Once the name is gone the file lives only through fd, and the system frees its space on
      // close, even if the process is killed.
      if (::unlinkat(Fd(dir), name.c_str(), 0) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(Fd(dir), name.c_str(), 0);
        return err;
      }
      *h = fd;
      return 0;
    }
  }
  int CreateAt(Handle dir, const std::string& name, Handle* h) override {
    // O_EXCL refuses a name that exists, even as a dangling link, so nothing already there is
    // opened or truncated.
    const int fd = ::openat(Fd(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    *h = fd;
    return 0;
  }
  int RenameAt(Handle dir, const std::string& from, const std::string& to) override {
    // Replaces an existing target in one step. If both names are hard links to the same file,
    // rename does nothing and from remains.
    return ::renameat(Fd(dir), from.c_str(), Fd(dir), to.c_str()) == 0 ? 0 : errno;
  }
  int RenameNoReplaceAt(Handle dir, const std::string& from, const std::string& to) override {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    // The kernel checks and renames in one step, so a file that appears at the target just before
    // gives EEXIST and is not lost.
    return ::renameat2(Fd(dir), from.c_str(), Fd(dir), to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
    (void)dir; (void)from; (void)to;
    return ENOSYS;
#endif
  }
  int HardLinkAt(Handle dir, const std::string& from, const std::string& to) override {
    return ::linkat(Fd(dir), from.c_str(), Fd(dir), to.c_str(), 0) == 0 ? 0 : errno;
  }
  int UnlinkAt(Handle dir, const std::string& name) override {
    return ::unlinkat(Fd(dir), name.c_str(), 0) == 0 ? 0 : errno;
  }

#ifdef O_TMPFILE
  int CreateUnnamedAt(Handle dir, Handle* h) override {
    // O_EXCL is left out on purpose: with O_TMPFILE it would forbid giving the file a name later,
    // which LinkAt does. The mode is 0666 less the umask, as for a file created by name.
    const int fd = ::openat(Fd(dir), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    *h = fd;
    return 0;
  }
  int LinkAt(Handle h, Handle dir, const std::string& name) override {
    if (::linkat(Fd(h), "", Fd(dir), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // AT_EMPTY_PATH needs a capability on older kernels; /proc does not.
    const std::string proc = "/proc/self/fd/" + std::to_string(Fd(h));
    // The /proc entry is itself a link, so it must be followed to reach the open file. An existing
    // name gives EEXIST here too; linking does not replace.
    return ::linkat(AT_FDCWD, proc.c_str(), Fd(dir), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
#endif

  int Lock(const std::string& path, bool wait, Handle* lock) override {
    // flock, not fcntl locks: they belong to the open file, so a second
    // open in this process (a test) conflicts too, and closing another
    // descriptor of the file does not drop them. On NFS Linux makes them
    // byte-range locks, which need a descriptor open for writing (EBADF):
    // no lock there.
    for (int tries = 0;; ++tries) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno;
      // Waiting is asking again every 10 ms rather than blocking in flock: a
      // signal that comes just before a blocking call would be missed.
      int err = 0;
      // err gets errno or 0 before the comparison. Without wait, a held lock ends the loop at once
      // and EWOULDBLOCK is returned.
      while ((err = ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0) == EWOULDBLOCK && wait) {
        if (InterruptSignal() != 0) {
          err = EINTR;
          break;
        }
        const timespec step{0, 10 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
      }
      if (err != 0) {
        ::close(fd);
        return err == EBADF ? ENOLCK : err;
      }
      // The pakx before this one may have renamed a new file onto the name
      // while this one waited: the lock that counts is the new file's.
      struct stat held {}, named {};
      // Example: the holder locks inode 10 and renames inode 11 onto the name. The waiter then
      // gets the lock on 10, finds 11 under the name, closes 10 and opens the path again.
      if (tries >= 100 || (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                           held.st_dev == named.st_dev && held.st_ino == named.st_ino)) {
        *lock = fd;
        return 0;
      }
      ::close(fd);
    }
  }
  // Closing the descriptor releases the flock.
  int Unlock(Handle lock) override { return Close(lock); }
  int OpenReadAt(Handle dir, const std::string& name, Handle* h) override {
    const int fd = ::openat(Fd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    // The type is checked on the open descriptor, so the name cannot be exchanged between check
    // and use. A link has already failed in openat through O_NOFOLLOW.
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? ESPIPE : 0;
    if (err != 0) {
      ::close(fd);
      return err;
    }
    *h = fd;
    return 0;
  }
  // Success does not mean that the owner was kept: the two flags tell. For an old file of 0:50 and
  // a new one of 1000:100, an ordinary user gets EPERM for the pair; the second fchown, with -1
  // for the owner, then changes the group alone if the user belongs to 50.
  int KeepOwnerAndMode(Handle from, Handle to, bool* ownerKept, bool* groupKept) override {
    struct stat was {}, now {};
    if (::fstat(Fd(from), &was) != 0 || ::fstat(Fd(to), &now) != 0) return errno;
    *ownerKept = *groupKept = true;
    if (was.st_uid != now.st_uid || was.st_gid != now.st_gid) {
      if (::fchown(Fd(to), was.st_uid, was.st_gid) != 0) {
        if (errno != EPERM) return errno;
        *ownerKept = was.st_uid == now.st_uid;
        // A member of the old group may still give the file that group.
        *groupKept = was.st_gid == now.st_gid || ::fchown(Fd(to), static_cast<uid_t>(-1), was.st_gid) == 0;
      }
    }
    // After the owner: chown drops the set-user and set-group bits.
    return ::fchmod(Fd(to), was.st_mode & 07777) == 0 ? 0 : errno;
  }
  // A path that is not a link comes back unchanged, even a relative one; a link is followed to its
  // end and gives an absolute path. A dangling link fails with ENOENT.
  int LinkTarget(const std::string& path, std::string* target) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
      *target = path;
      return 0;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return errno;
    *target = resolved;
    std::free(resolved);
    return 0;
  }

  // mmap needs an offset that is a multiple of the page size and an n above 0. The view stays
  // valid after h is closed, until Unmap is called with the same n.
  int MapRead(Handle h, uint64_t offset, std::size_t n, const void** view) override {
    // Windows are written out whole right away: fault them in at once.
    void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, Fd(h), static_cast<off_t>(offset));
    if (m == MAP_FAILED) return errno;
    *view = m;
    return 0;
  }
  int Unmap(const void* view, std::size_t n) override {
    return ::munmap(const_cast<void*>(view), n) == 0 ? 0 : errno;
  }

  int StdHandle(StdStream which, Handle* h) override {
    const int fd = which == StdStream::Input ? 0 : which == StdStream::Output ? 1 : 2;
    // The descriptor may lead to /dev/null by now; without this check, output to a closed stream
    // would vanish and be reported as written.
    if (closed_[fd]) return EBADF;
    *h = fd;
    return 0;
  }
  bool IsTerminal(Handle h) override { return ::isatty(Fd(h)) == 1; }
  bool InMemory(Handle dir) override {
#ifdef __linux__
    struct statfs fs {};
    // A failed query counts as not in memory.
    return ::fstatfs(Fd(dir), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
#else
    (void)dir;
    return false;
#endif
  }
  int Writable(Handle h, bool* ready) override {
    pollfd p{Fd(h), POLLOUT, 0};
    // A timeout of 0 only asks and does not wait. An interrupted poll is reported as not ready
    // rather than as an error.
    const int r = ::poll(&p, 1, 0);
    if (r < 0) return errno == EINTR ? (*ready = false, 0) : errno;
    *ready = r > 0;  // room, or an error or hang-up the write reports at once
    return 0;
  }

 private:
  bool closed_[3] = {};
};

}  // namespace

Io& System() {
  static PosixIo io;
  return io;
}

namespace {
// One guarded touch at a time per thread: writer threads map windows too.
thread_local sigjmp_buf busJump;
// A SIGBUS from a memory access is delivered to the thread that made it, so the handler sees that
// thread's own flag and jump buffer.
thread_local volatile sig_atomic_t busGuarded = 0;
extern "C" void OnBusError(int) {
  if (busGuarded) siglongjmp(busJump, 1);
  // Not ours: die of it as without a handler.
  std::signal(SIGBUS, SIG_DFL);
  // SIGBUS is blocked while its handler runs, so the raised signal takes effect when the handler
  // returns.
  std::raise(SIGBUS);
}
}  // namespace

// False means that touch hit a SIGBUS, for instance on a mapped page beyond the end of a file that
// was cut short. The jump skips the rest of touch without running destructors, so touch must not
// own anything that needs cleanup. Calls must not be nested in one thread: the inner one would
// clear the flag of the outer.
bool GuardBusErrors(void (*touch)(void*), void* context) {
  // Installed once for the process: threads guarding at the same time must
  // not restore each other's handler.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnBusError;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
  bool ok = true;
  // The 1 saves the signal mask. The jump leaves the handler without returning from it, and SIGBUS
  // would otherwise stay blocked in this thread.
  if (sigsetjmp(busJump, 1) == 0) {
    // Set only once busJump is filled, so the handler cannot jump through a stale buffer.
    busGuarded = 1;
    touch(context);
  } else {
    ok = false;
  }
  busGuarded = 0;
  return ok;
}

const bool kFoldsCase = false;
const char kSeparator = '/';
// A backslash is an ordinary character in a POSIX file name.
bool IsSeparator(char c) { return c == '/'; }
bool IsDrive(std::string_view) { return false; }
// Trailing dots and spaces are part of the name here, so nothing is dropped.
std::string FinalName(const std::string& name) { return name; }

std::vector<std::string> CommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void PrepareConsole() {}

bool KeepConsoleOpen() { return false; }

unsigned UsableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this process may run on: bound to 4 of 16, it gives 4. If the call fails, the
  // count for the machine is used below.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pakx::io
