/*
 * Holds the platform-independent half of the I/O layer: one replaceable Io, and helpers that build
 * whole operations from its single calls. The read and write loops retry short and interrupted
 * calls, the mapped run unmaps whatever it mapped, and folders are made level by level. Failures
 * travel as errno values, which ErrorText turns into messages.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pakx/interrupt.h"

namespace pakx::io {

namespace {
// A plain pointer without synchronization: install before other threads call Current.
Io* installed = nullptr;
}

Io& Current() { return installed ? *installed : System(); }

Io* Install(Io* io) {
  Io* previous = installed;
  installed = io;
  return previous;
}

unsigned DefaultWriters(Io& io, Handle dir) {
  const unsigned cores = UsableCores();
  // Memory-backed: no journal and no disk, so creates scale with threads.
  if (dir != kNoHandle && io.InMemory(dir)) return std::min(cores, 8u);
  // Disks: each create takes the folder's lock; past a few writers that
  // lock, not the copying, is what they wait for.
  return std::min(cores, 4u);
}

const char* FileTypeText(FileType type) {
  switch (type) {
    case FileType::Regular: return "a file";
    case FileType::Directory: return "a folder";
    case FileType::Link: return "a symbolic link";
    case FileType::Pipe: return "a FIFO (named pipe)";
    case FileType::Device: return "a device";
    case FileType::Socket: return "a socket";
    case FileType::Other: break;
  }
  return "not a file";
}

std::string ErrorText(int err) {
  // Fixed texts for what users meet most, so every C library says the same.
  switch (err) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case ENOSPC: return "No space left on device";
    case EISDIR: return "Is a directory";
    case ENOTDIR: return "Not a directory";
    case EROFS: return "Read-only file system";
    case EIO: return "Input/output error";
    case EPERM: return "Operation not permitted";
    case EBUSY: return "Device or resource busy";
    case kFolderMoved: return "the output folder was moved or replaced";
    default: return std::strerror(err);
  }
}

// Retries EINTR without looking at the interrupt flag, so a signal does not cut a read short. The
// end of the file is no error: the result is 0 with *done below n, which callers must compare
// themselves. On an error *done still counts the bytes read before it.
int ReadFully(Io& io, Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    std::size_t step = 0;
    const int err = io.ReadAt(h, p + got, n - got, offset + got, &step);
    if (err == EINTR) continue;
    if (err != 0) {
      *done = got;
      return err;
    }
    if (step == 0) break;  // end of file
    got += step;
  }
  *done = got;
  return 0;
}

int WriteFully(Io& io, Handle h, const void* buf, std::size_t n, std::size_t* put, int* signal) {
  auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  int err = 0;
  while (done < n) {
    std::size_t want = n - done;
    if (const int sig = InterruptSignal()) {
      if (signal) {
        *signal = sig;
        break;
      }
      bool ready = false;
      err = io.Writable(h, &ready);
      if (err == 0 && !ready) err = EINTR;
      if (err != 0) break;
      // A ready pipe promises room for this much only; a larger write could block although the
      // flag is set.
      want = std::min(want, kWriteWithoutWaiting);
    }
    std::size_t step = 0;
    err = io.Write(h, p + done, want, &step);
    if (err == EINTR) {
      // Cleared because the next round may leave through the signal branch, which has to return 0.
      // Going back to the top also checks the flag again before more is written.
      err = 0;
      continue;
    }
    if (err != 0) break;
    // A write that takes nothing and reports nothing would loop forever.
    if (step == 0) {
      err = EIO;
      break;
    }
    done += step;
  }
  if (put) *put = done;
  return err;
}

namespace {
constexpr uint64_t kPage = 4096;
}

MapRun RunMapped(Io& io, Handle h, uint64_t offset, std::size_t n, void (*use)(const unsigned char*, void*),
                 void* context, bool* keepMapping) {
  // Mappings must start on a page boundary. For offset 10000 and n 5000, base is 8192 and length
  // 1808 + 5000 = 6808, and use gets the view moved on by 1808 bytes.
  const uint64_t base = offset & ~(kPage - 1);
  const std::size_t length = static_cast<std::size_t>(offset - base) + n;
  const void* view = nullptr;
  if (io.MapRead(h, base, length, &view) != 0) return MapRun::Refused;
  struct Run {
    void (*use)(const unsigned char*, void*);
    void* context;
    const unsigned char* bytes;
    // A static function, since GuardBusErrors takes a plain function pointer; everything it needs
    // comes through the context pointer.
    static void Touch(void* self) {
      auto& r = *static_cast<Run*>(self);
      r.use(r.bytes, r.context);
    }
  } run{use, context, static_cast<const unsigned char*>(view) + (offset - base)};
  const bool whole = GuardBusErrors(&Run::Touch, &run);
  if (io.Unmap(view, length) != 0) *keepMapping = false;  // no more views that might stay mapped
  return whole ? MapRun::Done : MapRun::PageLost;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string path = dir;
  if (!IsSeparator(path.back())) path += kSeparator;
  return path += name;
}

// Each prefix that ends just before a separator or at the end of the path is created in turn:
// "a/b//c" makes "a", "a/b" and "a/b//c", the doubled separator being skipped. After an error the
// folders already made stay, and made lists them.
int MakeDirs(Io& io, const std::string& path, std::vector<std::string>* made) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    if (IsSeparator(path[i - 1])) continue;
    const std::string prefix = path.substr(0, i);
    if (IsDrive(prefix)) continue;
    const int err = io.MakeDir(prefix);
    if (err != 0 && err != EEXIST) return err;
    if (err == 0 && made) made->push_back(prefix);
  }
  return 0;
}

}  // namespace pakx::io
