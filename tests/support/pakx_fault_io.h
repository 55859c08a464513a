// An Io for pakx in front of the system's, for tests: records every file
// call, makes a chosen call fail with an errno or come back short (by its
// number, or through a hook that sees each call), and plays file systems
// without unnamed files, mapped views, no-replace renames or hard links, or
// that ignore case. The standard streams are captured in memory and not
// counted. Safe to use from the writer threads of one extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pakx/io.h"

namespace paktest {

enum class PakxCall {
  OpenRead, Stat, ReadAt, Write, CopyRange, SendFile, Close,
  MakeDir, OpenDir, CloseDir, StatAt, CreateAt, RenameAt, UnlinkAt, CreateUnnamedAt, LinkAt, MapRead, Unmap,
  RenameNoReplaceAt, HardLinkAt, RemoveDir, Sync, SyncDir, Stamp, ListDir, StampAt, InUse, StartWriteback,
  Lock, Unlock, OpenReadAt, KeepOwnerAndMode, LinkTarget, TypeOf, CreateScratchAt
};
const char* PakxCallName(PakxCall call);

struct PakxCallRecord {
  PakxCall call;
  pakx::io::Handle handle = pakx::io::kNoHandle;
  uint64_t offset = 0;  // ReadAt, CopyRange, SendFile, MapRead
  std::size_t size = 0, done = 0;
  std::string name;     // the name in the folder, as pakx gave it: the *At calls (RenameAt's target)
};

struct PakxFault {
  enum class Kind { None, Fail, Short };
  Kind kind = Kind::None;
  std::size_t at = 0;       // index of the call, counted from 0
  int err = 0;              // Fail
  std::size_t moved = 0;    // Short: bytes a transfer moves at most

  static PakxFault FailAt(std::size_t at, int err) { return {Kind::Fail, at, err, 0}; }
  static PakxFault ShortAt(std::size_t at, std::size_t moved) { return {Kind::Short, at, 0, moved}; }
};

class PakxFaultIo final : public pakx::io::Io {
 public:
  static constexpr pakx::io::Handle kOut = -10, kErr = -11;
  // A run that never stops would hang the suite; past this every call throws.
  static constexpr std::size_t kCallLimit = 100000;

  explicit PakxFaultIo(PakxFault fault = {}) : fault_(fault) {}

  // Sees every counted call after the numbered fault: returns -1 to go on,
  // else the errno the call returns; may lower *n, the bytes a transfer
  // moves (0 for other calls). `call` counts from 1.
  std::function<int(PakxCall, std::size_t call, std::size_t* n)> hook;
  // The same, seeing the whole record (handle and offset); after `hook`,
  // when that says go on. Called from whichever thread makes the call, and
  // holding up only that one.
  std::function<int(const PakxCallRecord& record, std::size_t* n)> recordHook;
  // Runs before each LinkAt, as another program might.
  std::function<void(const std::string& name)> beforeLink;
  // Runs before each CreateAt and CreateUnnamedAt (the first file pakx makes
  // in a folder: checks are done, nothing is copied yet), as another
  // program might.
  std::function<void()> beforeCreate;

  // What the file system offers. Off, the call answers as where there is
  // none, and is not counted.
  bool unnamed = true;    // CreateUnnamedAt: ENOSYS (named temporaries, as everywhere)
  bool mapped = true;     // MapRead: ENOSYS (copies another way, as on Windows)
  bool noReplace = true;  // RenameNoReplaceAt: EINVAL (some network and FUSE file systems)
  bool hardLinks = true;  // HardLinkAt: EPERM
  // On: the folder ignores case, as on Windows, vfat or macOS: every name
  // reaches the system in lower case.
  bool foldCase = false;
  // On: every Stat gives an identity of its own, as a FUSE folder that
  // ignores case gives each spelling of a name its own inode.
  bool freshIds = false;
  // Stamp, StampAt: times 0, as a file system that keeps none (or too
  // coarse ones to tell two files written in the same tick apart).
  bool noTimes = false;

  void SetFault(PakxFault fault);
  // Forgets the calls made so far: numbering starts again.
  void ClearCalls();
  // The calls made, in order; read when no call is under way.
  const std::vector<PakxCallRecord>& calls() const { return calls_; }
  std::string out, err;  // what went to standard output and error

  int OpenRead(const std::string& path, pakx::io::Handle* h) override;
  int Stat(pakx::io::Handle h, uint64_t* size, pakx::io::FileId* id) override;
  int TypeOf(const std::string& path, pakx::io::FileType* type) override;
  int ReadAt(pakx::io::Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override;
  int Write(pakx::io::Handle h, const void* buf, std::size_t n, std::size_t* done) override;
  int CopyRange(pakx::io::Handle in, uint64_t offset, pakx::io::Handle out, std::size_t n, std::size_t* done) override;
  int SendFile(pakx::io::Handle in, uint64_t offset, pakx::io::Handle out, std::size_t n, std::size_t* done) override;
  int Close(pakx::io::Handle h) override;
  int Sync(pakx::io::Handle h) override;
  int StartWriteback(pakx::io::Handle h, uint64_t offset, uint64_t n) override;
  int Stamp(pakx::io::Handle h, pakx::io::FileStamp* stamp) override;
  int StampAt(pakx::io::Handle dir, const std::string& name, pakx::io::FileStamp* stamp) override;
  int SyncDir(pakx::io::Handle dir) override;
  int ListDir(const std::string& path, std::vector<std::string>* names) override;
  int InUse(pakx::io::Handle dir, const std::string& name) override;
  int Lock(const std::string& path, bool wait, pakx::io::Handle* lock) override;
  int Unlock(pakx::io::Handle lock) override;
  int OpenReadAt(pakx::io::Handle dir, const std::string& name, pakx::io::Handle* h) override;
  int KeepOwnerAndMode(pakx::io::Handle from, pakx::io::Handle to, bool* ownerKept, bool* groupKept) override;
  int LinkTarget(const std::string& path, std::string* target) override;
  int MakeDir(const std::string& path) override;
  int RemoveDir(const std::string& path) override;
  int OpenDir(const std::string& path, pakx::io::Handle* dir) override;
  int CloseDir(pakx::io::Handle dir) override;
  int StatAt(pakx::io::Handle dir, const std::string& name, pakx::io::FileId* id) override;
  int CreateAt(pakx::io::Handle dir, const std::string& name, pakx::io::Handle* h) override;
  int RenameAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int RenameNoReplaceAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int HardLinkAt(pakx::io::Handle dir, const std::string& from, const std::string& to) override;
  int UnlinkAt(pakx::io::Handle dir, const std::string& name) override;
  int CreateUnnamedAt(pakx::io::Handle dir, pakx::io::Handle* h) override;
  int CreateScratchAt(pakx::io::Handle dir, pakx::io::Handle* h) override;
  int LinkAt(pakx::io::Handle h, pakx::io::Handle dir, const std::string& name) override;
  int MapRead(pakx::io::Handle h, uint64_t offset, std::size_t n, const void** view) override;
  int Unmap(const void* view, std::size_t n) override;
  int StdHandle(pakx::io::StdStream which, pakx::io::Handle* h) override;
  bool IsTerminal(pakx::io::Handle) override { return false; }
  // Asked of the system and not counted: it changes only how many writers
  // run by default.
  bool InMemory(pakx::io::Handle dir) override { return sys_.InMemory(dir); }

 private:
  // Stamp and StampAt's answer, without times when noTimes says so.
  int Untimed(int err, pakx::io::FileStamp* stamp) const;
  // Records the call and decides its fault: the errno to return, or -1 to
  // go on with *n bytes (n may be null). *index: the record's place.
  int Enter(PakxCallRecord record, std::size_t* n, std::size_t* index);
  // Forwards a call that moves bytes, recording how many it moved.
  template <class Forward>
  int Transfer(PakxCallRecord record, std::size_t n, std::size_t* done, Forward forward);
  // Forwards any other call.
  template <class Forward>
  int Plain(PakxCallRecord record, Forward forward);
  // Calls that release something: the real call always runs, as close(2)
  // and munmap release even when they report an error.
  template <class Forward>
  int Releasing(PakxCallRecord record, Forward forward);
  std::string Name(const std::string& name) const;

  pakx::io::Io& sys_ = pakx::io::System();
  std::mutex mu_;
  PakxFault fault_;
  std::vector<PakxCallRecord> calls_;
  uint64_t idCounter_ = 0;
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

}  // namespace paktest
