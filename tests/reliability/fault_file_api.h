// A FileApi in front of another one that records every call and can make
// one chosen call fail with a given system error, or come back short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/file_api.h"

namespace reltest {

enum class Call { OpenExisting, CreateOrEmpty, StandardHandle, Seek, Read, Write, Close, IsSameFile };

const char* CallName(Call call);

struct CallLimitExceeded : std::length_error {
  using std::length_error::length_error;
};

struct CallRecord {
  Call call;
  std::string path;        // opens and IsSameFile
  sysio::Handle handle = 0;
  uint32_t size = 0;       // bytes asked for (Read, Write)
  uint32_t done = 0;       // bytes moved (Read, Write)
  int32_t distance = 0;    // Seek
};

struct Fault {
  enum class Kind { None, Fail, Short };
  Kind kind = Kind::None;
  std::size_t at = 0;        // index of the call, counted from 0
  uint32_t error = 0;        // Fail: the code the call returns
  uint32_t transferred = 0;  // Short: the bytes a Read or Write moves

  static Fault None() { return {}; }
  static Fault FailAt(std::size_t at, uint32_t error) { return {Kind::Fail, at, error, 0}; }
  static Fault ShortAt(std::size_t at, uint32_t bytes) { return {Kind::Short, at, 0, bytes}; }
};

// Faultable calls are the ones that return a code; IsSameFile is counted
// but never faulted. A failing Close still closes the real handle, as
// CloseHandle does, so nothing leaks.
//
// A handler that never stops would hang the suite; past `callLimit` calls
// every call throws CallLimitExceeded instead, which fails the test.
class FaultFileApi final : public sysio::FileApi {
 public:
  static constexpr std::size_t kDefaultCallLimit = 100000;

  explicit FaultFileApi(Fault fault = Fault::None(), std::size_t callLimit = kDefaultCallLimit,
                        sysio::FileApi& inner = sysio::SystemFileApi())
      : inner_(inner), fault_(fault), callLimit_(callLimit) {}

  uint32_t OpenExisting(const std::string& path, sysio::Handle* handle) override;
  uint32_t CreateOrEmpty(const std::string& path, sysio::Handle* handle) override;
  uint32_t StandardHandle(sysio::StdStream stream, sysio::Handle* handle) override;
  uint32_t Seek(sysio::Handle handle, int32_t distance) override;
  uint32_t Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Write(sysio::Handle handle, const void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Close(sysio::Handle handle) override;
  bool IsSameFile(sysio::Handle handle, const std::string& path) override;

  const std::vector<CallRecord>& calls() const { return calls_; }

 private:
  void Record(CallRecord record);
  // Records the call; true when the fault of `kind` is due now.
  bool Due(CallRecord record, Fault::Kind kind);

  sysio::FileApi& inner_;  // not owned
  Fault fault_;
  std::size_t callLimit_;
  std::vector<CallRecord> calls_;
};

// Installs an api for the lifetime of the object, then puts back the one
// before it.
class ScopedFileApi {
 public:
  explicit ScopedFileApi(sysio::FileApi& api) : previous_(sysio::InstallFileApi(&api)) {}
  ~ScopedFileApi() { sysio::InstallFileApi(previous_); }
  ScopedFileApi(const ScopedFileApi&) = delete;
  ScopedFileApi& operator=(const ScopedFileApi&) = delete;

 private:
  sysio::FileApi* previous_;
};

}  // namespace reltest
