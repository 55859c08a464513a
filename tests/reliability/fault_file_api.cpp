/*
 * Passes file calls on to an inner api while keeping a record of each, and replaces or shortens
 * the one call that the fault picks. A call's place in the record list is its index, so a fault is
 * found by comparing its position with the newest record. Recording therefore has to come before
 * the fault check. A call made to fail returns the chosen code and, except for Close, does not
 * reach the inner api.
 */
#include "tests/reliability/fault_file_api.h"

namespace reltest {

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

// The limit is checked before the record is added: with a limit of 100 the 101st call throws and
// the list keeps 100 records.
void FaultFileApi::Record(CallRecord record) {
  if (calls_.size() >= callLimit_) {
    throw CallLimitExceeded("more than " + std::to_string(callLimit_) +
                            " file calls: the operation does not stop");
  }
  calls_.push_back(std::move(record));
}

bool FaultFileApi::Due(CallRecord record, Fault::Kind kind) {
  Record(std::move(record));
  // Record has just added the call, so its index is size() - 1; a fault at 2 hits the third call.
  return fault_.kind == kind && fault_.at == calls_.size() - 1;
}

uint32_t FaultFileApi::OpenExisting(const std::string& path, sysio::Handle* handle) {
  if (Due(Named(Call::OpenExisting, path), Fault::Kind::Fail)) return fault_.error;
  return inner_.OpenExisting(path, handle);
}

uint32_t FaultFileApi::CreateOrEmpty(const std::string& path, sysio::Handle* handle) {
  if (Due(Named(Call::CreateOrEmpty, path), Fault::Kind::Fail)) return fault_.error;
  return inner_.CreateOrEmpty(path, handle);
}

uint32_t FaultFileApi::StandardHandle(sysio::StdStream stream, sysio::Handle* handle) {
  CallRecord r;
  r.call = Call::StandardHandle;
  if (Due(r, Fault::Kind::Fail)) return fault_.error;
  return inner_.StandardHandle(stream, handle);
}

uint32_t FaultFileApi::Seek(sysio::Handle handle, int32_t distance) {
  CallRecord r = OnHandle(Call::Seek, handle);
  r.distance = distance;
  if (Due(r, Fault::Kind::Fail)) return fault_.error;
  return inner_.Seek(handle, distance);
}

uint32_t FaultFileApi::Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) {
  CallRecord r = OnHandle(Call::Read, handle, size);
  if (Due(r, Fault::Kind::Fail)) return fault_.error;
  // Due has already recorded the call, so the index is the same as there. The shortened count
  // replaces size as it is and must not be larger, because buffer holds only size bytes.
  const bool cut = fault_.kind == Fault::Kind::Short && fault_.at == calls_.size() - 1;
  const uint32_t error = inner_.Read(handle, buffer, cut ? fault_.transferred : size, done);
  calls_.back().done = *done;
  return error;
}

uint32_t FaultFileApi::Write(sysio::Handle handle, const void* buffer, uint32_t size,
                             uint32_t* done) {
  CallRecord r = OnHandle(Call::Write, handle, size);
  if (Due(r, Fault::Kind::Fail)) return fault_.error;
  const bool cut = fault_.kind == Fault::Kind::Short && fault_.at == calls_.size() - 1;
  const uint32_t error = inner_.Write(handle, buffer, cut ? fault_.transferred : size, done);
  calls_.back().done = *done;
  return error;
}

uint32_t FaultFileApi::Close(sysio::Handle handle) {
  // Closing comes before recording, so the handle is released even if the limit makes Record
  // throw.
  const uint32_t error = inner_.Close(handle);
  CallRecord r = OnHandle(Call::Close, handle);
  if (Due(r, Fault::Kind::Fail)) return fault_.error;
  return error;
}

bool FaultFileApi::IsSameFile(sysio::Handle handle, const std::string& path) {
  CallRecord r = Named(Call::IsSameFile, path);
  r.handle = handle;
  Record(r);
  return inner_.IsSameFile(handle, path);
}

}  // namespace reltest
