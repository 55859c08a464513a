// Win32 backend of the file seam: the system's own calls and error codes.
#include <windows.h>

#include "shell/core/file_api.h"

namespace sysio {

namespace {

HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }

uint32_t OpenWith(const std::string& path, DWORD access, DWORD disposition, Handle* handle) {
  // Other openers may read and write, whatever this opener means to do.
  HANDLE h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  *handle = FromHandle(h);
  return kOk;
}

bool IdentityOf(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(h, info) != 0;
}

class Win32FileApi final : public FileApi {
 public:
  uint32_t OpenExisting(const std::string& path, Handle* handle) override {
    // Read access only: the archive is never written, and a read-only or
    // protected archive must still open. Sharing stays read and write.
    return OpenWith(path, GENERIC_READ, OPEN_EXISTING, handle);
  }

  uint32_t CreateOrEmpty(const std::string& path, Handle* handle) override {
    return OpenWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, handle);
  }

  uint32_t StandardHandle(StdStream stream, Handle* handle) override {
    HANDLE h = ::GetStdHandle(stream == StdStream::Input    ? STD_INPUT_HANDLE
                              : stream == StdStream::Output ? STD_OUTPUT_HANDLE
                                                            : STD_ERROR_HANDLE);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    *handle = FromHandle(h);  // may be null in a process without standard handles
    return kOk;
  }

  uint32_t Seek(Handle handle, int32_t distance) override {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD at = ::SetFilePointer(AsHandle(handle), distance, nullptr, FILE_BEGIN);
    if (at == INVALID_SET_FILE_POINTER) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SUCCESS) return error;
    }
    return kOk;
  }

  uint32_t Read(Handle handle, void* buffer, uint32_t size, uint32_t* done) override {
    DWORD n = 0;
    if (!::ReadFile(AsHandle(handle), buffer, size, &n, nullptr)) return ::GetLastError();
    *done = n;
    return kOk;
  }

  uint32_t Write(Handle handle, const void* buffer, uint32_t size, uint32_t* done) override {
    DWORD n = 0;
    if (!::WriteFile(AsHandle(handle), buffer, size, &n, nullptr)) return ::GetLastError();
    *done = n;
    return kOk;
  }

  uint32_t Close(Handle handle) override {
    return ::CloseHandle(AsHandle(handle)) ? kOk : ::GetLastError();
  }

  bool IsSameFile(Handle handle, const std::string& path) override {
    BY_HANDLE_FILE_INFORMATION open, named;
    if (!IdentityOf(AsHandle(handle), &open)) return false;
    // No access asked for: enough to identify the file, and it cannot be
    // refused by another opener's sharing.
    HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = IdentityOf(h, &named);
    ::CloseHandle(h);
    return known && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
  }
};

}  // namespace

FileApi& SystemFileApi() {
  static Win32FileApi api;
  return api;
}

std::uintptr_t ImageOffsetOf(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (::VirtualQuery(address, &info, sizeof info) == 0 || info.AllocationBase == nullptr) {
    return reinterpret_cast<std::uintptr_t>(address);
  }
  return reinterpret_cast<std::uintptr_t>(address) -
         reinterpret_cast<std::uintptr_t>(info.AllocationBase);
}

void WriteStandardError(const std::string& text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void EndProcess(uint32_t exitCode) { ::ExitProcess(exitCode); }

}  // namespace sysio
