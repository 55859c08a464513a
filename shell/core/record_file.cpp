/*
 * Turns record numbers and counts into byte positions and sizes for the current FileApi. A path
 * must be bound before the file can be opened, and transfers, seeks and closing need the open
 * state; a call out of order leaves an error code and does nothing else. Both ways of opening meet
 * in Open, which fixes the record size until the next open.
 */
#include "shell/core/record_file.h"

namespace pak {

namespace {

thread_local int32_t pendingIoError = 0;

// Replaces a code already pending, so a failure not checked before the next one is lost.
void Fail(uint32_t code) { pendingIoError = static_cast<int32_t>(code); }

// count * record size in 32 bits, as the byte count of one system call.
uint32_t BlockBytes(int32_t count, uint32_t recordSize) {
  // A negative count wraps: -1 record of 1 byte asks for 4294967295 bytes. Callers clamp first, as
  // SaveEntry does.
  return static_cast<uint32_t>(count) * recordSize;
}

}  // namespace

int32_t& PendingIoError() { return pendingIoError; }

// Does not close a handle that is still open; call Close before binding again.
void RecordFile::BindPath(const std::string& path) {
  path_ = path;
  state_ = State::Closed;
}

void RecordFile::OpenExisting(uint32_t recordSize) { Open(recordSize, false); }

void RecordFile::CreateOrEmpty(uint32_t recordSize) { Open(recordSize, true); }

void RecordFile::Open(uint32_t recordSize, bool create) {
  if (state_ == State::Unassigned) {
    Fail(kFileNotAssigned);
    return;
  }
  sysio::FileApi& api = sysio::CurrentFileApi();
  sysio::Handle handle = 0;
  uint32_t error;
  if (path_.empty()) {
    error = api.StandardHandle(create ? sysio::StdStream::Output : sysio::StdStream::Input, &handle);
    closesHandle_ = false;
  } else {
    error = create ? api.CreateOrEmpty(path_, &handle) : api.OpenExisting(path_, &handle);
    closesHandle_ = true;
  }
  if (error != sysio::kOk) {
    state_ = State::Closed;
    Fail(error);
    return;
  }
  handle_ = handle;
  recordSize_ = recordSize;
  state_ = State::Open;
}

bool RecordFile::RequireOpen() {
  if (state_ != State::Open) {
    Fail(kFileNotOpen);
    return false;
  }
  return true;
}

void RecordFile::SeekRecord(int32_t index) {
  if (!RequireOpen()) return;
  // Multiplied unsigned so that overflow wraps: record 3 of 32 bytes is at 96, while record
  // 67108864 becomes -2147483648, a negative seek.
  const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(index) * recordSize_);
  const uint32_t error = sysio::CurrentFileApi().Seek(handle_, distance);
  if (error != sysio::kOk) Fail(error);
}

bool RecordFile::ReadBytes(void* buffer, uint32_t bytes, uint32_t& done) {
  done = 0;
  const uint32_t error = sysio::CurrentFileApi().Read(handle_, buffer, bytes, &done);
  if (error != sysio::kOk) {
    Fail(error);
    return false;
  }
  return true;
}

void RecordFile::ReadRecord(void* buffer) {
  if (!RequireOpen()) return;
  uint32_t done;
  // With 20 bytes left of a 32-byte record this reports kReadPastEnd. If the system call itself
  // failed, its own code stays.
  if (ReadBytes(buffer, recordSize_, done) && done != recordSize_) Fail(kReadPastEnd);
}

void RecordFile::ReadBlock(void* buffer, int32_t count, int32_t& countRead) {
  if (!RequireOpen()) return;
  uint32_t done;
  if (ReadBytes(buffer, BlockBytes(count, recordSize_), done)) {
    // A trailing part record is not counted: 70 bytes of 32-byte records give 2. After a failure
    // countRead keeps the caller's value.
    countRead = static_cast<int32_t>(done / recordSize_);
  }
}

bool RecordFile::WriteBytes(const void* buffer, uint32_t bytes, uint32_t& done) {
  done = 0;
  const uint32_t error = sysio::CurrentFileApi().Write(handle_, buffer, bytes, &done);
  if (error != sysio::kOk) {
    Fail(error);
    return false;
  }
  return true;
}

void RecordFile::WriteBlock(const void* buffer, int32_t count) {
  if (!RequireOpen()) return;
  uint32_t done;
  if (WriteBytes(buffer, BlockBytes(count, recordSize_), done) &&
      done / recordSize_ < static_cast<uint32_t>(count)) {
    Fail(kShortWrite);
  }
}

void RecordFile::Close() {
  if (!RequireOpen()) return;
  // Set before the system call, so a failed close is not tried again on the same handle.
  state_ = State::Closed;
  if (!closesHandle_) return;
  const uint32_t error = sysio::CurrentFileApi().Close(handle_);
  if (error != sysio::kOk) Fail(error);
}

bool RecordFile::IsSameFileAs(const std::string& path) const {
  return state_ == State::Open && !path.empty() &&
         sysio::CurrentFileApi().IsSameFile(handle_, path);
}

}  // namespace pak
