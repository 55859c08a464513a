// Harness for the core's unit tests: a FileApi that records every system
// call and can fail or shorten one of them, and a trap that turns the fatal
// end into a C++ exception so a test can look at the state it left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/fatal.h"
#include "archive/file_api.h"

namespace coretest {

enum class Op { OpenExisting, CreateOrEmpty, StandardHandle, Seek, Read, Write, Close };

struct Call {
  Op op;
  std::string path;       // opens
  uint32_t bytes = 0;     // Read, Write: bytes asked for
  int32_t distance = 0;   // Seek
};

// Sits in front of `next` (the platform backend by default) while installed.
class RecordingFileApi final : public sysio::FileApi {
 public:
  explicit RecordingFileApi(sysio::FileApi& next = sysio::SystemFileApi());
  ~RecordingFileApi() override;  // uninstalls

  // Call number `index` (from 0, in `calls` order) returns `code` without
  // reaching the system; a failing Close still closes the real handle.
  void FailCall(std::size_t index, uint32_t code);
  // Read or Write number `index` moves at most `bytes`.
  void ShortenCall(std::size_t index, uint32_t bytes);
  // The next StandardHandle call hands out this handle.
  void StandardHandleIs(sysio::Handle handle) { standardHandle_ = handle; }

  std::vector<Call> calls;
  int sameFileQueries = 0;

  uint32_t OpenExisting(const std::string& path, sysio::Handle* handle) override;
  uint32_t CreateOrEmpty(const std::string& path, sysio::Handle* handle) override;
  uint32_t StandardHandle(sysio::StdStream stream, sysio::Handle* handle) override;
  uint32_t Seek(sysio::Handle handle, int32_t distance) override;
  uint32_t Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Write(sysio::Handle handle, const void* buffer, uint32_t size, uint32_t* done) override;
  uint32_t Close(sysio::Handle handle) override;
  bool IsSameFile(sysio::Handle handle, const std::string& path) override;

  sysio::StdStream lastStream = sysio::StdStream::Input;

 private:
  // The code the current call must return, if it is the failing one.
  std::optional<uint32_t> Injected();
  uint32_t Limit(uint32_t size) const;

  sysio::FileApi& next_;
  sysio::FileApi* previous_;
  std::optional<std::size_t> failAt_, shortAt_;
  uint32_t failCode_ = 0, shortBytes_ = 0;
  std::optional<sysio::Handle> standardHandle_;
};

// Seek distances, in order.
std::vector<int32_t> SeekDistances(const std::vector<Call>& calls);
// Bytes asked for by the calls of one kind, in order.
std::vector<uint32_t> BytesOf(const std::vector<Call>& calls, Op op);
int CountOf(const std::vector<Call>& calls, Op op);

// What the fatal end reported.
struct FatalEnd {
  int32_t code;
  std::string caption;
  std::string text;
};

// While alive, FatalRuntimeError reports into the trap and ends with a
// thrown FatalEnd instead of ending the process.
class FatalTrap {
 public:
  FatalTrap();
  ~FatalTrap();
  FatalTrap(const FatalTrap&) = delete;
  FatalTrap& operator=(const FatalTrap&) = delete;

  template <class F>
  std::optional<FatalEnd> Run(F&& f) {
    try {
      f();
    } catch (const FatalEnd& end) {
      return end;
    }
    return std::nullopt;
  }

 private:
  pak::FatalReporter previousReporter_;
  pak::ProcessTerminator previousTerminator_;
};

// A test name from a row's description: "fewer after more" -> FewerAfterMore.
std::string RowName(const char* what);

// Name generator for parameterized suites whose rows have a `what` field.
struct ByWhat {
  template <class Info>
  std::string operator()(const Info& info) const {
    return RowName(info.param.what);
  }
};

}  // namespace coretest
