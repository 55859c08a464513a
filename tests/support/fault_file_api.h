// A FileApi in front of another one that records every call and can make
// chosen calls fail with a given system error, or come back short. Shared
// by the core's unit tests, the reliability sweeps and their helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/core/file_api.h"

namespace paktest {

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
  uint32_t transferred = 0;  // Short: the most bytes a Read or Write moves

  static Fault None() { return {}; }
  static Fault FailAt(std::size_t at, uint32_t error) { return {Kind::Fail, at, error, 0}; }
  static Fault ShortAt(std::size_t at, uint32_t bytes) { return {Kind::Short, at, 0, bytes}; }
};

// Calls are numbered from 0 in the order they reach the api, IsSameFile
// included. Faultable calls are the ones that return a code; IsSameFile is
// recorded but never faulted. A failing Close still closes the real handle,
// as CloseHandle does, so nothing leaks. A Fail and a Short may be due at
// different calls; at the same call the Fail wins.
//
// A handler that never stops would hang the suite; past `callLimit` calls
// every call throws CallLimitExceeded instead, which fails the test.
class FaultFileApi : public sysio::FileApi {
 public:
  static constexpr std::size_t kDefaultCallLimit = 100000;

  explicit FaultFileApi(Fault fault = Fault::None(), std::size_t callLimit = kDefaultCallLimit,
                        sysio::FileApi& inner = sysio::SystemFileApi());

  // Call number `at` returns `error` without reaching the inner api.
  void FailCall(std::size_t at, uint32_t error);
  // Read or Write number `at` moves at most `bytes`.
  void ShortenCall(std::size_t at, uint32_t bytes);
  // The same for the nth call (from 1) of one kind, counted from the
  // api's creation: FailNth(Call::Write, 2, ...) fails the second write.
  void FailNth(Call call, std::size_t nth, uint32_t error);
  void ShortenNth(Call call, std::size_t nth, uint32_t bytes);
  // StandardHandle calls hand out this handle instead of the inner api's.
  void StandardHandleIs(sysio::Handle handle) { standardHandle_ = handle; }

  const std::vector<CallRecord>& calls() const { return calls_; }
  // The stream the last StandardHandle call asked for.
  sysio::StdStream lastStream() const { return lastStream_; }

  uint32_t OpenExisting(const std::string& path, sysio::Handle* handle) override;
  uint32_t CreateOrEmpty(const std::string& path, sysio::Handle* handle) override;
  uint32_t StandardHandle(sysio::StdStream stream, sysio::Handle* handle) override;
  uint32_t Seek(sysio::Handle handle, int32_t distance) override;
  uint32_t Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Write(sysio::Handle handle, const void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Close(sysio::Handle handle) override;
  bool IsSameFile(sysio::Handle handle, const std::string& path) override;

 private:
  void Record(CallRecord record);
  // Which call a fault hits: number `at` overall, or of kind `call` only.
  struct Target {
    std::optional<Call> call;
    std::size_t at = 0;
  };
  // For the call recorded last.
  bool Hits(const std::optional<Target>& target) const;
  bool FailsNow() const;
  uint32_t Limit(uint32_t size) const;

  sysio::FileApi& inner_;  // not owned
  std::size_t callLimit_;
  std::optional<Target> failAt_, shortAt_;
  uint32_t failCode_ = 0, shortBytes_ = 0;
  std::optional<sysio::Handle> standardHandle_;
  sysio::StdStream lastStream_ = sysio::StdStream::Input;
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

// A FaultFileApi that is the installed one while it lives.
class InstalledFaultFileApi final : public FaultFileApi {
 public:
  explicit InstalledFaultFileApi(Fault fault = Fault::None()) : FaultFileApi(fault), installed_(*this) {}

 private:
  ScopedFileApi installed_;
};

// Seek distances, in order.
std::vector<int32_t> SeekDistances(const std::vector<CallRecord>& calls);
// Bytes asked for by the calls of one kind, in order.
std::vector<uint32_t> BytesOf(const std::vector<CallRecord>& calls, Call call);
int CountOf(const std::vector<CallRecord>& calls, Call call);

}  // namespace paktest
