// The one seam between the record file and the operating system.
//
// Every file system call of the record file goes through a FileApi, one
// virtual call per system call. The build links exactly one platform backend
// (platform_win32.cpp or platform_posix.cpp); tests put a recording or
// fault-injecting FileApi in front of it.
//
// Errors are reported in the Windows numbering on every platform (the POSIX
// backend maps errno), so the codes a user sees and the tests that check
// them are the same everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace sysio {

enum class StdStream { Input, Output, Error };

// A file handle of the platform: a HANDLE on Windows, a descriptor on POSIX.
using Handle = std::intptr_t;

// Error codes in the Windows numbering.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kNegativeSeek = 131;
inline constexpr uint32_t kFilenameTooLong = 206;
inline constexpr uint32_t kIoDevice = 1117;

class FileApi {
 public:
  virtual ~FileApi() = default;

  // Opens an existing file for reading; other openers may read and write.
  virtual uint32_t OpenExisting(const std::string& path, Handle* handle) = 0;
  // Opens for reading and writing, creating the file or emptying it.
  virtual uint32_t CreateOrEmpty(const std::string& path, Handle* handle) = 0;
  virtual uint32_t StandardHandle(StdStream stream, Handle* handle) = 0;
  // Absolute position; `distance` is signed, a negative one fails with 131.
  virtual uint32_t Seek(Handle handle, int32_t distance) = 0;
  virtual uint32_t Read(Handle handle, void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual uint32_t Write(Handle handle, const void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual uint32_t Close(Handle handle) = 0;
  // True when `path` names the file open as `handle` (the same file, not the
  // same text: volume and file index, or device and inode). False when
  // `path` names no file or either side cannot be identified.
  virtual bool IsSameFile(Handle handle, const std::string& path) = 0;
};

// The platform backend.
FileApi& SystemFileApi();

// The FileApi every record file uses; the platform backend unless a test
// installed another. Returns the previous one.
FileApi& CurrentFileApi();
FileApi* InstallFileApi(FileApi* api);

// Offset of a code address from the load address of the image holding it.
std::uintptr_t ImageOffsetOf(const void* address);

// Writes text to the process's standard error, unbuffered.
void WriteStandardError(const std::string& text);

// Ends the process at once with the given exit code.
[[noreturn]] void EndProcess(uint32_t exitCode);

}  // namespace sysio
