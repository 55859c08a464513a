// An Io for pakx in front of the system's that records every file call and
// can make one chosen call fail with an errno or come back short. The
// standard streams are captured in memory and not counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pakx/io.h"

namespace reltest {

enum class PakxCall {
  OpenRead, Stat, ReadAt, Write, CopyRange, SendFile, Close,
  MakeDir, OpenDir, CloseDir, StatAt, CreateAt, RenameAt, UnlinkAt, CreateUnnamedAt, LinkAt, MapRead, Unmap,
  RenameNoReplaceAt, HardLinkAt
};
const char* PakxCallName(PakxCall call);

struct PakxCallRecord {
  PakxCall call;
  pakx::io::Handle handle = pakx::io::kNoHandle;
  uint64_t offset = 0;  // ReadAt, CopyRange, SendFile, MapRead
  std::size_t size = 0, done = 0;
};

struct PakxFault {
  enum class Kind { None, Fail, Short };
  Kind kind = Kind::None;
  std::size_t at = 0;
  int err = 0;              // Fail
  std::size_t moved = 0;    // Short: bytes a transfer moves at most

  static PakxFault FailAt(std::size_t at, int err) { return {Kind::Fail, at, err, 0}; }
  static PakxFault ShortAt(std::size_t at, std::size_t moved) { return {Kind::Short, at, 0, moved}; }
};

class PakxFaultIo final : public pakx::io::Io {
 public:
  static constexpr pakx::io::Handle kOut = -10, kErr = -11;
  static constexpr std::size_t kCallLimit = 100000;

  explicit PakxFaultIo(PakxFault fault = {}) : fault_(fault) {}

  int OpenRead(const std::string& path, pakx::io::Handle* h) override;
  int Stat(pakx::io::Handle h, uint64_t* size, pakx::io::FileId* id) override;
  int ReadAt(pakx::io::Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override;
  int Write(pakx::io::Handle h, const void* buf, std::size_t n, std::size_t* done) override;
  int CopyRange(pakx::io::Handle in, uint64_t offset, pakx::io::Handle out, std::size_t n, std::size_t* done) override;
  int SendFile(pakx::io::Handle in, uint64_t offset, pakx::io::Handle out, std::size_t n, std::size_t* done) override;
  int Close(pakx::io::Handle h) override;
  int MakeDir(const std::string& path) override;
  int OpenDir(const std::string& path, pakx::io::Handle* dir) override;
  int CloseDir(pakx::io::Handle dir) override;
  int StatAt(pakx::io::Handle dir, const std::string& name, pakx::io::FileId* id) override;
  int CreateAt(pakx::io::Handle dir, const std::string& name, pakx::io::Handle* h) override;
  int RenameAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int UnlinkAt(pakx::io::Handle dir, const std::string& name) override;
  int RenameNoReplaceAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int HardLinkAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int CreateUnnamedAt(pakx::io::Handle dir, pakx::io::Handle* h) override;
  int LinkAt(pakx::io::Handle h, pakx::io::Handle dir, const std::string& name) override;
  int MapRead(pakx::io::Handle h, uint64_t offset, std::size_t n, const void** view) override;
  int Unmap(const void* view, std::size_t n) override;
  int StdHandle(pakx::io::Std which, pakx::io::Handle* h) override;
  bool IsTerminal(pakx::io::Handle) override { return false; }

  const std::vector<PakxCallRecord>& calls() const { return calls_; }
  std::string out, err;  // what went to standard output and error

 private:
  // Records the call; the injected error, or -1 to go on.
  int Enter(PakxCallRecord record);
  // The byte count a transfer may move: shortened when due.
  std::size_t Allowed(std::size_t n) const;

  pakx::io::Io& sys_ = pakx::io::System();
  PakxFault fault_;
  std::vector<PakxCallRecord> calls_;
};

// Installs an Io for the object's lifetime.
class ScopedPakxIo {
 public:
  explicit ScopedPakxIo(pakx::io::Io& io) : previous_(pakx::io::Install(&io)) {}
  ~ScopedPakxIo() { pakx::io::Install(previous_); }
  ScopedPakxIo(const ScopedPakxIo&) = delete;
  ScopedPakxIo& operator=(const ScopedPakxIo&) = delete;

 private:
  pakx::io::Io* previous_;
};

}  // namespace reltest
