// A file of fixed-size records with no buffer of its own: every read and
// every write is exactly one system call. Operations never return errors;
// a failure leaves its code in PendingIoError() and the caller runs
// CheckIo() right after each operation (see fatal.h).
#pragma once

#include <cstdint>
#include <string>

#include "shell/core/file_api.h"

namespace pak {

// Error codes of the record file itself (beside the system's own codes).
inline constexpr int32_t kReadPastEnd = 100;
inline constexpr int32_t kShortWrite = 101;
inline constexpr int32_t kFileNotAssigned = 102;
inline constexpr int32_t kFileNotOpen = 103;

// The code left by the first failing operation on this thread, 0 if none.
// Operations set it and never clear it.
int32_t& PendingIoError();

class RecordFile {
 public:
  enum class State { Unassigned, Closed, Open };

  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Stores the path (kept whole, whatever its length) and makes the file
  // closed. Cannot fail. An empty path means the standard handles.
  void BindPath(const std::string& path);
  // Opens the existing file for reading, position at record 0; other
  // openers may read and write it. Empty path: standard input.
  void OpenExisting(uint32_t recordSize);
  // Creates the file or empties an existing one, for reading and writing.
  // Empty path: standard output.
  void CreateOrEmpty(uint32_t recordSize);
  // Byte position index * record size, formed in 32 bits, signed.
  void SeekRecord(int32_t index);
  // Exactly one record; fewer bytes is kReadPastEnd.
  void ReadRecord(void* buffer);
  // Up to count records: a short read is no failure, countRead gets the
  // whole records read.
  void ReadBlock(void* buffer, int32_t count, int32_t& countRead);
  // count records; fewer is kShortWrite.
  void WriteBlock(const void* buffer, int32_t count);
  // Closed afterwards even when the system's close fails. A standard handle
  // is left open.
  void Close();

  // True when the open file is the file `path` names (by identity).
  bool IsSameFileAs(const std::string& path) const;

  State state() const { return state_; }
  const std::string& path() const { return path_; }
  uint32_t recordSize() const { return recordSize_; }

 private:
  void Open(uint32_t recordSize, bool create);
  bool RequireOpen();
  // One system read of `bytes`; false (error pending) when the call failed.
  bool ReadBytes(void* buffer, uint32_t bytes, uint32_t& done);
  bool WriteBytes(const void* buffer, uint32_t bytes, uint32_t& done);

  State state_ = State::Unassigned;
  std::string path_;
  sysio::Handle handle_ = 0;
  uint32_t recordSize_ = 0;
  bool closesHandle_ = false;
};

}  // namespace pak
