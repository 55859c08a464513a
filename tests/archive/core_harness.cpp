/*
 * Forwards file calls to another FileApi while logging them in `calls`, and can make one call fail
 * or move fewer bytes. Apart from Close and IsSameFile, a method first appends its entry, then
 * asks Injected for a code, and only then reaches `next_`; the index of the newest entry is what
 * FailCall and ShortenCall are matched against. FatalTrap is separate: its reporter hook stores
 * caption and text, and its terminator hook throws them as a FatalEnd.
 */
#include "tests/archive/core_harness.h"

#include <algorithm>

namespace coretest {

// Installing returns the API that was active before, which the destructor puts back, so nested
// recorders must be destroyed in reverse order.
RecordingFileApi::RecordingFileApi(sysio::FileApi& next)
    : next_(next), previous_(sysio::InstallFileApi(this)) {}

RecordingFileApi::~RecordingFileApi() { sysio::InstallFileApi(previous_); }

void RecordingFileApi::FailCall(std::size_t index, uint32_t code) {
  failAt_ = index;
  failCode_ = code;
}

void RecordingFileApi::ShortenCall(std::size_t index, uint32_t bytes) {
  shortAt_ = index;
  shortBytes_ = bytes;
}

std::optional<uint32_t> RecordingFileApi::Injected() {
  // Relies on the caller having just appended to `calls`: after the first push the size is 1, so
  // index 0 matches. Clearing `calls` restarts the numbering.
  if (failAt_ && *failAt_ == calls.size() - 1) return failCode_;
  return std::nullopt;
}

uint32_t RecordingFileApi::Limit(uint32_t size) const {
  if (shortAt_ && *shortAt_ == calls.size() - 1) return std::min(size, shortBytes_);
  return size;
}

uint32_t RecordingFileApi::OpenExisting(const std::string& path, sysio::Handle* handle) {
  calls.push_back({Op::OpenExisting, path});
  if (auto code = Injected()) return *code;
  return next_.OpenExisting(path, handle);
}

uint32_t RecordingFileApi::CreateOrEmpty(const std::string& path, sysio::Handle* handle) {
  calls.push_back({Op::CreateOrEmpty, path});
  if (auto code = Injected()) return *code;
  return next_.CreateOrEmpty(path, handle);
}

uint32_t RecordingFileApi::StandardHandle(sysio::StdStream stream, sysio::Handle* handle) {
  calls.push_back({Op::StandardHandle, {}});
  lastStream = stream;
  if (auto code = Injected()) return *code;
  // Checked after the injected code, so a failure set for this call wins. The handle stays set,
  // and later calls get it too.
  if (standardHandle_) {
    *handle = *standardHandle_;
    return sysio::kOk;
  }
  return next_.StandardHandle(stream, handle);
}

uint32_t RecordingFileApi::Seek(sysio::Handle handle, int32_t distance) {
  calls.push_back({Op::Seek, {}, 0, distance});
  if (auto code = Injected()) return *code;
  return next_.Seek(handle, distance);
}

uint32_t RecordingFileApi::Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) {
  calls.push_back({Op::Read, {}, size});
  if (auto code = Injected()) return *code;
  return next_.Read(handle, buffer, Limit(size), done);
}

uint32_t RecordingFileApi::Write(sysio::Handle handle, const void* buffer, uint32_t size,
                                 uint32_t* done) {
  calls.push_back({Op::Write, {}, size});
  if (auto code = Injected()) return *code;
  return next_.Write(handle, buffer, Limit(size), done);
}

uint32_t RecordingFileApi::Close(sysio::Handle handle) {
  calls.push_back({Op::Close, {}});
  const uint32_t closed = next_.Close(handle);  // the real handle never leaks
  if (auto code = Injected()) return *code;
  return closed;
}

bool RecordingFileApi::IsSameFile(sysio::Handle handle, const std::string& path) {
  // Counted apart from `calls`, so these queries do not shift the indexes given to FailCall.
  ++sameFileQueries;
  return next_.IsSameFile(handle, path);
}

std::vector<int32_t> SeekDistances(const std::vector<Call>& calls) {
  std::vector<int32_t> out;
  for (const Call& c : calls) {
    if (c.op == Op::Seek) out.push_back(c.distance);
  }
  return out;
}

std::vector<uint32_t> BytesOf(const std::vector<Call>& calls, Op op) {
  std::vector<uint32_t> out;
  for (const Call& c : calls) {
    if (c.op == op) out.push_back(c.bytes);
  }
  return out;
}

int CountOf(const std::vector<Call>& calls, Op op) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [op](const Call& c) { return c.op == op; }));
}

std::string RowName(const char* what) {
  std::string name;
  bool upper = true;
  for (const char* p = what; *p; ++p) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      upper = true;
      continue;
    }
    // A digit uses up the pending capital: "cut 8 bytes" gives Cut8Bytes, but "8th row" gives
    // 8thRow.
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

namespace {

std::string lastCaption, lastText;

void Record(const char* caption, const char* text) {
  lastCaption = caption;
  lastText = text;
}

// The terminator receives just the code, so caption and text come from the preceding Record call.
void Throw(int32_t code) { throw FatalEnd{code, lastCaption, lastText}; }

}  // namespace

FatalTrap::FatalTrap()
    : previousReporter_(pak::InstallFatalReporter(Record)),
      previousTerminator_(pak::InstallProcessTerminator(Throw)) {
  // Drops text left by an earlier trap, so an end without a report carries empty strings.
  lastCaption.clear();
  lastText.clear();
}

FatalTrap::~FatalTrap() {
  pak::InstallFatalReporter(previousReporter_);
  pak::InstallProcessTerminator(previousTerminator_);
}

}  // namespace coretest
