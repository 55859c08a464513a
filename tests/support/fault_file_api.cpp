/*
 * Records file calls and then either returns a planned error or forwards to the wrapped api.
 * Record has to run before a fault is looked up, because Hits compares the target with the newest
 * entry in calls_. There is one slot for a failure and one for a short transfer, so planning
 * another of the same sort replaces the earlier one. The functions at the end filter the log by
 * kind for the tests to compare.
 */
#include "tests/support/fault_file_api.h"

#include <algorithm>
#include <utility>

namespace paktest {

const char* CallName(Call call) {
  switch (call) {
    case Call::OpenExisting: return "OpenExisting";
    case Call::CreateOrEmpty: return "CreateOrEmpty";
    case Call::StandardHandle: return "StandardHandle";
    case Call::Seek: return "Seek";
    case Call::Read: return "Read";
    case Call::Write: return "Write";
    case Call::Close: return "Close";
    case Call::IsSameFile: return "IsSameFile";
  }
  return "?";
}

namespace {

CallRecord Named(Call call, const std::string& path) {
  CallRecord r;
  r.call = call;
  r.path = path;
  return r;
}

CallRecord OnHandle(Call call, sysio::Handle handle, uint32_t size = 0) {
  CallRecord r;
  r.call = call;
  r.handle = handle;
  r.size = size;
  return r;
}

}  // namespace

FaultFileApi::FaultFileApi(Fault fault, std::size_t callLimit, sysio::FileApi& inner)
    : inner_(inner), callLimit_(callLimit) {
  // With Kind::None neither target is set, so calls are just recorded and forwarded until a fault
  // is planned later.
  if (fault.kind == Fault::Kind::Fail) FailCall(fault.at, fault.error);
  if (fault.kind == Fault::Kind::Short) ShortenCall(fault.at, fault.transferred);
}

void FaultFileApi::FailCall(std::size_t at, uint32_t error) {
  // No kind means that `at` is an index into the whole log, where the Nth variants count calls of
  // one kind.
  failAt_ = Target{std::nullopt, at};
  failCode_ = error;
}

void FaultFileApi::ShortenCall(std::size_t at, uint32_t bytes) {
  shortAt_ = Target{std::nullopt, at};
  shortBytes_ = bytes;
}

void FaultFileApi::FailNth(Call call, std::size_t nth, uint32_t error) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  // Stored from 0, so the second write becomes 1; Hits adds the 1 back when it compares with a
  // count.
  failAt_ = Target{call, nth - 1};
  failCode_ = error;
}

void FaultFileApi::ShortenNth(Call call, std::size_t nth, uint32_t bytes) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  shortAt_ = Target{call, nth - 1};
  shortBytes_ = bytes;
}

void FaultFileApi::Record(CallRecord record) {
  // Checked before the push: with a limit of 3, three calls are logged, and the fourth and later
  // ones throw without growing the log.
  if (calls_.size() >= callLimit_) {
    throw CallLimitExceeded("more than " + std::to_string(callLimit_) +
                            " file calls: the operation does not stop");
  }
  calls_.push_back(std::move(record));
}

bool FaultFileApi::Hits(const std::optional<Target>& target) const {
  if (!target) return false;
  // The newest of five records is number 4. The log must not be empty here, or the subtraction
  // would wrap.
  if (!target->call) return target->at == calls_.size() - 1;
  // The kind of the newest call has to match too. After the second write the count stays at 2, so
  // without this test a following seek would also hit a fault meant for that write.
  return calls_.back().call == *target->call &&
         static_cast<std::size_t>(CountOf(calls_, *target->call)) == target->at + 1;
}

bool FaultFileApi::FailsNow() const { return Hits(failAt_); }

uint32_t FaultFileApi::Limit(uint32_t size) const {
  // Never more than asked for: the buffer is only `size` long.
  if (Hits(shortAt_)) return std::min(size, shortBytes_);
  return size;
}

uint32_t FaultFileApi::OpenExisting(const std::string& path, sysio::Handle* handle) {
  Record(Named(Call::OpenExisting, path));
  if (FailsNow()) return failCode_;
  return inner_.OpenExisting(path, handle);
}

uint32_t FaultFileApi::CreateOrEmpty(const std::string& path, sysio::Handle* handle) {
  Record(Named(Call::CreateOrEmpty, path));
  // Returning before the inner call means that an existing file is not emptied by a planned
  // failure.
  if (FailsNow()) return failCode_;
  return inner_.CreateOrEmpty(path, handle);
}

uint32_t FaultFileApi::StandardHandle(sysio::StdStream stream, sysio::Handle* handle) {
  CallRecord r;
  r.call = Call::StandardHandle;
  Record(r);
  // Kept before the fault check, so the requested stream is known even when the call fails; the
  // call record does not hold it.
  lastStream_ = stream;
  if (FailsNow()) return failCode_;
  if (standardHandle_) {
    *handle = *standardHandle_;
    return sysio::kOk;
  }
  return inner_.StandardHandle(stream, handle);
}

uint32_t FaultFileApi::Seek(sysio::Handle handle, int32_t distance) {
  CallRecord r = OnHandle(Call::Seek, handle);
  r.distance = distance;
  Record(r);
  // A planned failure leaves the file position where it was.
  if (FailsNow()) return failCode_;
  return inner_.Seek(handle, distance);
}

uint32_t FaultFileApi::Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) {
  Record(OnHandle(Call::Read, handle, size));
  if (FailsNow()) return failCode_;
  // The log keeps the size the caller asked for, while the inner api gets the reduced one: a
  // request for 100 shortened to 10 is logged with size 100 and at most 10 done.
  const uint32_t error = inner_.Read(handle, buffer, Limit(size), done);
  // A planned failure returns earlier, leaving the caller's *done untouched and the record's at 0.
  calls_.back().done = *done;
  return error;
}

uint32_t FaultFileApi::Write(sysio::Handle handle, const void* buffer, uint32_t size,
                             uint32_t* done) {
  Record(OnHandle(Call::Write, handle, size));
  if (FailsNow()) return failCode_;
  const uint32_t error = inner_.Write(handle, buffer, Limit(size), done);
  calls_.back().done = *done;
  return error;
}

uint32_t FaultFileApi::Close(sysio::Handle handle) {
  // Closed first: neither a fault nor the call limit may leak the handle.
  const uint32_t error = inner_.Close(handle);
  Record(OnHandle(Call::Close, handle));
  // The planned code replaces whatever the inner close returned.
  if (FailsNow()) return failCode_;
  return error;
}

bool FaultFileApi::IsSameFile(sysio::Handle handle, const std::string& path) {
  CallRecord r = Named(Call::IsSameFile, path);
  r.handle = handle;
  Record(r);
  return inner_.IsSameFile(handle, path);
}

std::vector<int32_t> SeekDistances(const std::vector<CallRecord>& calls) {
  std::vector<int32_t> out;
  for (const CallRecord& c : calls) {
    if (c.call == Call::Seek) out.push_back(c.distance);
  }
  return out;
}

std::vector<uint32_t> BytesOf(const std::vector<CallRecord>& calls, Call call) {
  std::vector<uint32_t> out;
  for (const CallRecord& c : calls) {
    if (c.call == call) out.push_back(c.size);
  }
  return out;
}

int CountOf(const std::vector<CallRecord>& calls, Call call) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [call](const CallRecord& c) { return c.call == call; }));
}

}  // namespace paktest
