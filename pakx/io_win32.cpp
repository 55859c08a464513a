// Windows backend of the Io seam: wide-character paths (names arrive as
// UTF-8), large ReadFile/WriteFile, Windows errors mapped to errno.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/interrupt.h"
#include "libpak/names.h"
#include "pakx/io.h"

namespace pakx::io {

namespace {

// The handle value is carried as an integer and back unchanged. INVALID_HANDLE_VALUE is -1, the
// same as kNoHandle.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromH(HANDLE h) { return reinterpret_cast<Handle>(h); }

// Callers decide by these values, for example ENOENT for "not there" and EEXIST for "taken", so
// codes with the same meaning must share one errno. Any code not listed becomes EIO.
int MapError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:  // another program has the file open
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}
// Call it directly after the function that failed, since a later Windows call may overwrite the
// thread's error code.
int LastError() { return MapError(GetLastError()); }

std::wstring Wide(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
  if (utf8.empty()) return {};
  // The first call only measures, the second converts. The length is passed explicitly, so n
  // counts no terminator: "é.txt" is 6 bytes and gives n = 5.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// An output folder: its wide path with a trailing separator, by which its
// files are named; a handle that holds it open for the whole run, without
// FILE_SHARE_DELETE, so that it cannot be renamed or replaced meanwhile;
// and where the system can tell (Vista and later), its final path, against
// which every file created in it is checked.
struct Folder {
  std::wstring path;
  HANDLE held = INVALID_HANDLE_VALUE;
  std::wstring final;  // without a trailing separator; empty: not known
};
// A directory handle is the address of a Folder made by OpenDir. It is valid until CloseDir, and
// no file handle may be passed in its place.
const Folder& DirOf(Handle dir) { return *reinterpret_cast<const Folder*>(dir); }
const std::wstring& DirPath(Handle dir) { return DirOf(dir).path; }
// Plain concatenation is enough because OpenDir made sure that the path ends in a separator.
std::wstring In(Handle dir, const std::string& name) { return DirPath(dir) + Wide(name); }

// GetFinalPathNameByHandleW, looked up at run time: Windows XP lacks it,
// and the programs must start there.
using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
FinalPathFunction FinalPathByHandle() {
  static const FinalPathFunction f = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC p = kernel ? GetProcAddress(kernel, "GetFinalPathNameByHandleW") : nullptr;
    return reinterpret_cast<FinalPathFunction>(reinterpret_cast<void (*)()>(p));
  }();
  return f;
}
// The path of an open file or folder as the system resolved it (links and
// junctions followed); false when it cannot tell.
bool FinalPath(HANDLE h, std::wstring* path) {
  const FinalPathFunction f = FinalPathByHandle();
  if (!f) return false;
  std::wstring buffer(MAX_PATH, L'\0');
  // Repeated because the path can grow between two calls. After three tries it counts as not
  // known.
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = f(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0 /* normalized, with the drive */);
    if (n == 0) return false;
    // On success n leaves out the terminator and is below the buffer size. If the buffer was too
    // small, n is the size needed, terminator included. For a path of 300 characters the first
    // call, with 260, returns 301; the buffer grows to 302 and the next call returns 300.
    if (n < buffer.size()) {
      buffer.resize(n);
      while (!buffer.empty() && buffer.back() == L'\\') buffer.pop_back();
      *path = std::move(buffer);
      return true;
    }
    buffer.assign(n + 1, L'\0');
  }
  return false;
}

int IdentityOf(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return LastError();
  if (id) {
    id->device = info.dwVolumeSerialNumber;
    // Widened before the shift, which would otherwise push every bit out of a 32-bit value. High 1
    // and low 5 give 4294967301.
    id->inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  return 0;
}

// Large requests are cut to what one ReadFile/WriteFile takes.
constexpr DWORD kMaxIo = 1u << 30;

class WinIo final : public Io {
 public:
  int OpenRead(const std::string& path, Handle* h) override {
    HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    *h = FromH(f);
    return 0;
  }
  int TypeOf(const std::string& path, FileType* type) override {
    // Devices by name: "NUL" opens the device in any folder, and the
    // attributes Windows gives it say nothing of that.
    std::size_t cut = path.size();
    while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') --cut;
    const bool deviceSpace = path.size() >= 4 && (path[0] == '\\' || path[0] == '/') &&
                             (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
                             (path[3] == '\\' || path[3] == '/');
    if (deviceSpace || IsDeviceName(std::string_view(path).substr(cut))) {
      *type = FileType::Device;
      return 0;
    }
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    *type = attributes & FILE_ATTRIBUTE_DIRECTORY ? FileType::Directory : FileType::Regular;
    // A link or junction leads to another name; other reparse points
    // (cloud placeholders, deduplicated files) are the file itself.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      WIN32_FIND_DATAW found{};
      HANDLE f = FindFirstFileW(Wide(path).c_str(), &found);
      if (f == INVALID_HANDLE_VALUE) return LastError();
      FindClose(f);
      if (IsReparseTagNameSurrogate(found.dwReserved0)) *type = FileType::Link;
    }
    return 0;
  }
  int Stat(Handle h, uint64_t* size, FileId* id) override {
    if (GetFileType(H(h)) != FILE_TYPE_DISK) return ESPIPE;  // a pipe or console: no size, no positions
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(H(h), &info)) return LastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
    if (size) *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (id) {
      id->device = info.dwVolumeSerialNumber;
      id->inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }
    return 0;
  }
  int ReadAt(Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(H(h), buf, static_cast<DWORD>(n < kMaxIo ? n : kMaxIo), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) got = 0;
      else return LastError();
    }
    *done = got;
    return 0;
  }
  int Write(Handle h, const void* buf, std::size_t n, std::size_t* done) override {
    DWORD put = 0;
    if (!WriteFile(H(h), buf, static_cast<DWORD>(n < kMaxIo ? n : kMaxIo), &put, nullptr)) return LastError();
    *done = put;
    return 0;
  }
  int CopyRange(Handle, uint64_t, Handle, std::size_t, std::size_t*) override { return ENOSYS; }
  int SendFile(Handle, uint64_t, Handle, std::size_t, std::size_t*) override { return ENOSYS; }
  int Close(Handle h) override { return CloseHandle(H(h)) ? 0 : LastError(); }
  int Sync(Handle h) override { return FlushFileBuffers(H(h)) ? 0 : LastError(); }
  int Stamp(Handle h, FileStamp* stamp) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(H(h), &info)) return LastError();
    auto ns = [](FILETIME t) { return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 100; };
    stamp->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    stamp->modified = ns(info.ftLastWriteTime);
    stamp->changed = ns(info.ftCreationTime);
    return 0;
  }

  int MakeDir(const std::string& path) override {
    return CreateDirectoryW(Wide(path).c_str(), nullptr) ? 0 : LastError();
  }
  int RemoveDir(const std::string& path) override {
    return RemoveDirectoryW(Wide(path).c_str()) ? 0 : LastError();
  }
  int OpenDir(const std::string& path, Handle* dir) override {
    std::wstring w = Wide(path);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w += L'\\';
    // Read sharing and write sharing, no delete sharing: a rename or removal
    // of the folder fails while pakx holds it.
    HANDLE held = CreateFileW(w.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) return LastError();
    auto* folder = new Folder{std::move(w), held, {}};
    if (!FinalPath(held, &folder->final)) folder->final.clear();
    *dir = reinterpret_cast<Handle>(folder);
    return 0;
  }
  int CloseDir(Handle dir) override {
    const Folder* folder = &DirOf(dir);
    const bool closed = CloseHandle(folder->held);
    delete folder;
    return closed ? 0 : LastError();
  }
  int SyncDir(Handle) override { return 0; }
  int ListDir(const std::string& path, std::vector<std::string>* names) override {
    std::wstring pattern = Wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE f = FindFirstFileW(pattern.c_str(), &found);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    names->clear();
    do {
      const std::wstring w = found.cFileName;
      if (w == L"." || w == L"..") continue;
      const int size = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
      std::string s(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
      WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), size, nullptr, nullptr);
      names->push_back(std::move(s));
    } while (FindNextFileW(f, &found));
    const DWORD last = GetLastError();
    FindClose(f);
    return last == ERROR_NO_MORE_FILES ? 0 : MapError(last);
  }
  int StampAt(Handle dir, const std::string& name, FileStamp* stamp) override {
    HANDLE f = CreateFileW(In(dir, name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    const int err = Stamp(FromH(f), stamp);
    CloseHandle(f);
    return err;
  }
  int StatAt(Handle dir, const std::string& name, FileId* id) override {
    HANDLE f = CreateFileW(In(dir, name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    const int err = IdentityOf(f, id);
    CloseHandle(f);
    return err;
  }
  int CreateScratchAt(Handle dir, Handle* h) override {
    // Removed by the system when the handle closes, also when pakx dies.
    static std::atomic<unsigned> next{0};
    for (int tries = 0;; ++tries) {
      const std::string name =
          ".pakx-scratch-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++) + ".tmp";
      HANDLE f = CreateFileW(In(dir, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (f == INVALID_HANDLE_VALUE) {
        const int err = LastError();
        if (err == EEXIST && tries < 100) continue;
        return err;
      }
      *h = FromH(f);
      return 0;
    }
  }
  int CreateAt(Handle dir, const std::string& name, Handle* h) override {
    // Others may read it: `replace` reads back what it writes while flushing it.
    const std::wstring path = In(dir, name);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    // The new file must lie in the folder held open, not in one that a link
    // on the way to it now leads to.
    const std::wstring& folder = DirOf(dir).final;
    std::wstring got;
    if (!folder.empty() && (!FinalPath(f, &got) || got.size() <= folder.size() + 1 ||
                            got.compare(0, folder.size(), folder) != 0 || got[folder.size()] != L'\\' ||
                            got.find(L'\\', folder.size() + 1) != std::wstring::npos)) {
      CloseHandle(f);
      DeleteFileW(path.c_str());
      return kFolderMoved;
    }
    *h = FromH(f);
    return 0;
  }
  int RenameAt(Handle dir, const std::string& from, const std::string& to) override {
    if (MoveFileExW(In(dir, from).c_str(), In(dir, to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD code = GetLastError();
    // No file is renamed over one that is open, even by a program that
    // shares deleting, or mapped into one: that is "in use", not a
    // permission. It is one when this process may delete the file.
    if (code == ERROR_ACCESS_DENIED) {
      const std::wstring target = In(dir, to);
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY)) return EACCES;
      HANDLE probe = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      const DWORD probed = probe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
      if (probed == ERROR_SUCCESS || probed == ERROR_SHARING_VIOLATION) return EBUSY;
    }
    return MapError(code);
  }
  int RenameNoReplaceAt(Handle dir, const std::string& from, const std::string& to) override {
    return MoveFileExW(In(dir, from).c_str(), In(dir, to).c_str(), 0) ? 0 : LastError();
  }
  int HardLinkAt(Handle dir, const std::string& from, const std::string& to) override {
    return CreateHardLinkW(In(dir, to).c_str(), In(dir, from).c_str(), nullptr) ? 0 : LastError();
  }
  int InUse(Handle dir, const std::string& name) override {
    HANDLE f = CreateFileW(In(dir, name).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      const int err = LastError();
      return err == ENOENT ? 0 : err;
    }
    CloseHandle(f);
    return 0;
  }
  int UnlinkAt(Handle dir, const std::string& name) override {
    return DeleteFileW(In(dir, name).c_str()) ? 0 : LastError();
  }

  // A named mutex, not a lock on the archive: a handle on the archive,
  // even one that shares deleting, would stop the rename that replaces it.
  // Named after the full path as the system resolves names (case and
  // trailing dots and spaces dropped), for every session of this machine.
  int Lock(const std::string& path, bool wait, Handle* lock) override {
    const std::wstring w = Wide(path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
      full.assign(n + 1, L'\0');
      n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0) return LastError();
    full.resize(n);
    while (!full.empty() && (full.back() == L'.' || full.back() == L' ')) full.pop_back();
    // Kernel32's own upper case (user32's CharUpperBuffW would load user32
    // into a console program for one call).
    std::wstring upper(full.size(), L'\0');
    if (!full.empty() && LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full.data(), static_cast<int>(full.size()),
                                      upper.data(), static_cast<int>(upper.size())) == 0)
      return LastError();
    uint64_t hash = 14695981039346656037ull;  // FNV-1a: a name of fixed length
    for (const wchar_t c : upper) hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
    // Global: one name for every session (a mutex, unlike a file mapping,
    // needs no privilege there).
    std::wstring name = L"Global\\pakx-replace-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 15];
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return LastError();
    for (;;) {
      // WAIT_ABANDONED: the pakx that held it was killed; the lock is ours.
      const DWORD got = WaitForSingleObject(m, wait ? 100 : 0);
      if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) break;
      const int err = got != WAIT_TIMEOUT ? LastError() : !wait ? EWOULDBLOCK : InterruptSignal() ? EINTR : 0;
      if (err != 0) {
        CloseHandle(m);
        return err;
      }
    }
    *lock = FromH(m);
    return 0;
  }
  int Unlock(Handle lock) override {
    ReleaseMutex(H(lock));
    return CloseHandle(H(lock)) ? 0 : LastError();
  }
  int LinkTarget(const std::string& path, std::string* target) override {
    const std::wstring w = Wide(path);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      *target = path;
      return 0;
    }
    HANDLE f = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    std::wstring final;
    const bool known = FinalPath(f, &final);
    CloseHandle(f);
    if (!known) return ENOSYS;  // Windows XP, which has no links to files
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) final = L"\\\\" + final.substr(8);
    else if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
    const int size = WideCharToMultiByte(CP_UTF8, 0, final.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, final.c_str(), -1, s.data(), size, nullptr, nullptr);
    *target = std::move(s);
    return 0;
  }
  int OpenReadAt(Handle dir, const std::string& name, Handle* h) override {
    HANDLE f = CreateFileW(In(dir, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    const int err = !GetFileInformationByHandle(f, &info)                   ? LastError()
                    : info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? ELOOP
                    : info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY     ? EISDIR
                    : GetFileType(f) != FILE_TYPE_DISK                      ? ESPIPE
                                                                            : 0;
    if (err != 0) {
      CloseHandle(f);
      return err;
    }
    *h = FromH(f);
    return 0;
  }

  int StdHandle(StdStream which, Handle* h) override {
    const DWORD id = which == StdStream::Input ? STD_INPUT_HANDLE : which == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    HANDLE s = GetStdHandle(id);
    // Null means that the process has no such stream, and INVALID_HANDLE_VALUE that the query
    // failed.
    if (s == INVALID_HANDLE_VALUE || s == nullptr) return EBADF;
    *h = FromH(s);
    return 0;
  }
  bool IsTerminal(Handle h) override {
    DWORD mode = 0;
    // The NUL device is a character device too, but GetConsoleMode succeeds only for a real
    // console.
    return GetFileType(H(h)) == FILE_TYPE_CHAR && GetConsoleMode(H(h), &mode);
  }
};

}  // namespace

Io& System() {
  static WinIo io;
  return io;
}

// Windows has no SIGBUS: a view of a file is kept whole while mapped.
bool GuardBusErrors(void (*touch)(void*), void* context) {
  touch(context);
  return true;
}

const bool kFoldsCase = true;
const char kSeparator = '\\';
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsDrive(std::string_view prefix) { return prefix.size() == 2 && prefix[1] == ':'; }
std::string FinalName(const std::string& name) {
  std::string n = name;
  while (!n.empty() && (n.back() == '.' || n.back() == ' ') && n.find_first_not_of('.') != std::string::npos)
    n.pop_back();
  return n.empty() ? name : n;
}

std::vector<std::string> CommandLine(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  // The arguments of main are ignored, because they arrive in the system's code page and may
  // already have lost characters.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), size, nullptr, nullptr);
    args.push_back(std::move(s));
  }
  // The strings share one block with the pointer array, so a single call frees them all.
  LocalFree(wide);
  return args;
}

unsigned UsableCores() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  // Help and version text end lines in \n, like everything else pakx prints.
  _setmode(_fileno(stdout), _O_BINARY);
}

namespace {
void WaitForEnter() {
  std::fputs("\nPress Enter to close this window.", stdout);
  // The prompt does not end in a newline, so it is flushed to be visible before the wait.
  std::fflush(stdout);
  // Reads to the end of the line, so keys typed before Enter are swallowed too. EOF also ends the
  // wait.
  for (int c = std::getchar(); c != '\n' && c != EOF;) c = std::getchar();
}
}  // namespace

bool KeepConsoleOpen() {
  DWORD ids[2], mode;
  // The result is the number of processes on the console, even if it exceeds the two slots. A
  // command prompt counts as one itself, so pakx started from it sees at least 2. A failure
  // returns 0 and also means false.
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  // GetConsoleMode fails for a file or pipe, which is how redirected input or output is noticed.
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) || !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
    return false;
  // Runs on a normal exit, when the program's own output has been printed. Every successful call
  // registers it again, so a second call would ask for Enter twice.
  std::atexit(WaitForEnter);
  return true;
}

}  // namespace pakx::io
