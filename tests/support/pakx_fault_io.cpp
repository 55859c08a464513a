/*
 * Passes file calls on to sys_ while recording them and letting a test make chosen ones fail or
 * move fewer bytes. Most methods build a record and hand it, with a lambda doing the real call, to
 * Plain, Transfer or Releasing; these ask Enter first, which numbers the call and decides its
 * fate. Switches such as unnamed or mapped make a feature look unsupported, and output to the
 * standard streams is kept in strings. mu_ guards the call list, the fault and the captured text,
 * as several threads may call at once.
 */
#include "tests/support/pakx_fault_io.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace paktest {

namespace io = pakx::io;

namespace {

PakxCallRecord On(PakxCall call, io::Handle h = io::kNoHandle, uint64_t offset = 0, std::size_t size = 0) {
  PakxCallRecord r;
  r.call = call;
  r.handle = h;
  r.offset = offset;
  r.size = size;
  return r;
}

// A call on a name in a folder.
PakxCallRecord OnName(PakxCall call, io::Handle dir, const std::string& name) {
  PakxCallRecord r = On(call, dir);
  r.name = name;
  return r;
}

}  // namespace

// The enum value is the index, so the names must stay in the order of PakxCall.
const char* PakxCallName(PakxCall call) {
  static const char* const kNames[] = {"OpenRead", "Stat",   "ReadAt",   "Write",    "CopyRange",
                                       "SendFile", "Close",  "MakeDir",  "OpenDir",  "CloseDir",
                                       "StatAt",   "CreateAt", "RenameAt", "UnlinkAt",
                                       "CreateUnnamedAt", "LinkAt", "MapRead", "Unmap",
                                       "RenameNoReplaceAt", "HardLinkAt", "RemoveDir", "Sync",
                                       "SyncDir", "Stamp", "ListDir", "StampAt", "InUse",
                                       "StartWriteback", "Lock", "Unlock", "OpenReadAt",
                                       "KeepOwnerAndMode", "LinkTarget", "TypeOf", "CreateScratchAt"};
  return kNames[static_cast<int>(call)];
}

void PakxFaultIo::SetFault(PakxFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
}

void PakxFaultIo::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Returns -1 when the call should go ahead, else the code it must return; 0 therefore fakes a
// success without touching the system. A Fail fault wins over both hooks, and a Short one only
// lowers *n, so it has no effect on calls that pass no n.
int PakxFaultIo::Enter(PakxCallRecord record, std::size_t* n, std::size_t* index) {
  std::size_t none = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before recording, so the list never grows past the limit and a loop that retries
    // forever ends in an exception.
    if (calls_.size() >= kCallLimit) throw std::length_error("more than 100000 file calls: pakx does not stop");
    calls_.push_back(record);
    *index = calls_.size() - 1;
    const bool due = fault_.kind != PakxFault::Kind::None && fault_.at == *index;
    if (due && fault_.kind == PakxFault::Kind::Fail) return fault_.err;
    if (due && n) *n = std::min(*n, fault_.moved);
    if (hook) {
      // The hook counts calls from 1 while fault_.at counts from 0: the first call is 1 here and 0
      // there. It runs with mu_ held, so it must not call SetFault, ClearCalls or a recorded file
      // call.
      if (const int e = hook(record.call, *index + 1, n ? n : &none); e >= 0) return e;
    }
  }
  // Outside the lock: it may wait without holding up the other threads.
  if (recordHook) return recordHook(record, n ? n : &none);
  return -1;
}

// For calls that move bytes: forward gets the size Enter left, so a request for 100 with a Short
// fault of 10 asks the system for 10. When Enter ends the call, *done is not written.
template <class Forward>
int PakxFaultIo::Transfer(PakxCallRecord record, std::size_t n, std::size_t* done, Forward forward) {
  std::size_t index = 0;
  if (const int e = Enter(record, &n, &index); e >= 0) return e;
  const int e = forward(n);
  std::lock_guard<std::mutex> lock(mu_);
  // The lock was free during the real call, so ClearCalls may have emptied the list meanwhile.
  if (index < calls_.size()) calls_[index].done = *done;
  return e;
}

template <class Forward>
int PakxFaultIo::Plain(PakxCallRecord record, Forward forward) {
  std::size_t index = 0;
  if (const int e = Enter(record, nullptr, &index); e >= 0) return e;
  return forward();
}

// For calls that give something back: the real release runs even when a failure is injected, so a
// faulted Close leaks no handle. The injected code then hides the real result.
template <class Forward>
int PakxFaultIo::Releasing(PakxCallRecord record, Forward forward) {
  std::size_t index = 0;
  const int injected = Enter(record, nullptr, &index);
  const int real = forward();
  return injected >= 0 ? injected : real;
}

// With foldCase, names differing only in ASCII case reach the system as one lower-case name, as on
// a case-insensitive folder. Records keep the spelling the caller used.
std::string PakxFaultIo::Name(const std::string& name) const {
  std::string n = name;
  if (foldCase)
    for (char& c : n) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return n;
}

int PakxFaultIo::OpenRead(const std::string& path, io::Handle* h) {
  return Plain(On(PakxCall::OpenRead), [&] { return sys_.OpenRead(path, h); });
}

int PakxFaultIo::TypeOf(const std::string& path, io::FileType* type) {
  return Plain(On(PakxCall::TypeOf), [&] { return sys_.TypeOf(path, type); });
}

int PakxFaultIo::Stat(io::Handle h, uint64_t* size, io::FileId* id) {
  if (h == kOut || h == kErr) return EBADF;  // not a file: never the archive
  return Plain(On(PakxCall::Stat, h), [&] {
    const int e = sys_.Stat(h, size, id);
    if (e == 0 && id && freshIds) {
      std::lock_guard<std::mutex> lock(mu_);
      // Changes the bits from 48 up with a new counter value, so two Stats of one file report
      // different ids: the first flips bit 48, the second bit 49.
      id->inode ^= ++idCounter_ << 48;
    }
    return e;
  });
}

int PakxFaultIo::ReadAt(io::Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) {
  return Transfer(On(PakxCall::ReadAt, h, offset, n), n, done,
                  [&](std::size_t allowed) { return sys_.ReadAt(h, buf, allowed, offset, done); });
}

int PakxFaultIo::Write(io::Handle h, const void* buf, std::size_t n, std::size_t* done) {
  // Captured output is taken whole and not recorded, so it uses up no call number and no fault can
  // hit it.
  if (h == kOut || h == kErr) {
    std::lock_guard<std::mutex> lock(mu_);
    (h == kOut ? out : err).append(static_cast<const char*>(buf), n);
    *done = n;
    return 0;
  }
  return Transfer(On(PakxCall::Write, h, 0, n), n, done,
                  [&](std::size_t allowed) { return sys_.Write(h, buf, allowed, done); });
}

// The record holds the destination handle but the source offset. The test for kOut sits inside the
// lambda, so a refused copy is still recorded and can be faulted.
int PakxFaultIo::CopyRange(io::Handle in, uint64_t offset, io::Handle o, std::size_t n, std::size_t* done) {
  return Transfer(On(PakxCall::CopyRange, o, offset, n), n, done, [&](std::size_t allowed) {
    // Captured output: the kernel cannot copy there.
    if (o != kOut) return sys_.CopyRange(in, offset, o, allowed, done);
    *done = 0;
    return EXDEV;
  });
}

int PakxFaultIo::SendFile(io::Handle in, uint64_t offset, io::Handle o, std::size_t n, std::size_t* done) {
  return Transfer(On(PakxCall::SendFile, o, offset, n), n, done, [&](std::size_t allowed) {
    if (o != kOut) return sys_.SendFile(in, offset, o, allowed, done);
    *done = 0;
    // A refusal with nothing moved, with another code than CopyRange gives.
    return EINVAL;
  });
}

int PakxFaultIo::Close(io::Handle h) {
  return Releasing(On(PakxCall::Close, h), [&] { return sys_.Close(h); });
}

int PakxFaultIo::Sync(io::Handle h) {
  return Plain(On(PakxCall::Sync, h), [&] { return sys_.Sync(h); });
}

int PakxFaultIo::StartWriteback(io::Handle h, uint64_t offset, uint64_t n) {
  return Plain(On(PakxCall::StartWriteback, h, offset), [&] { return sys_.StartWriteback(h, offset, n); });
}

// With noTimes, a successful stamp loses both times, like a file system that keeps none; a failed
// one is left alone.
int PakxFaultIo::Untimed(int err, io::FileStamp* stamp) const {
  if (err == 0 && noTimes) stamp->modified = stamp->changed = 0;
  return err;
}

int PakxFaultIo::Stamp(io::Handle h, io::FileStamp* stamp) {
  return Plain(On(PakxCall::Stamp, h), [&] { return Untimed(sys_.Stamp(h, stamp), stamp); });
}

// Recorded without its name, as InUse is; a hook sees only the folder handle.
int PakxFaultIo::StampAt(io::Handle dir, const std::string& name, io::FileStamp* stamp) {
  return Plain(On(PakxCall::StampAt, dir), [&] { return Untimed(sys_.StampAt(dir, Name(name), stamp), stamp); });
}

int PakxFaultIo::SyncDir(io::Handle dir) {
  return Plain(On(PakxCall::SyncDir, dir), [&] { return sys_.SyncDir(dir); });
}

int PakxFaultIo::ListDir(const std::string& path, std::vector<std::string>* names) {
  return Plain(On(PakxCall::ListDir), [&] { return sys_.ListDir(path, names); });
}

int PakxFaultIo::InUse(io::Handle dir, const std::string& name) {
  return Plain(On(PakxCall::InUse, dir), [&] { return sys_.InUse(dir, Name(name)); });
}

int PakxFaultIo::Lock(const std::string& path, bool wait, io::Handle* lock) {
  return Plain(On(PakxCall::Lock), [&] { return sys_.Lock(path, wait, lock); });
}

int PakxFaultIo::Unlock(io::Handle lock) {
  return Releasing(On(PakxCall::Unlock, lock), [&] { return sys_.Unlock(lock); });
}

int PakxFaultIo::OpenReadAt(io::Handle dir, const std::string& name, io::Handle* h) {
  return Plain(OnName(PakxCall::OpenReadAt, dir, name), [&] { return sys_.OpenReadAt(dir, Name(name), h); });
}

// Recorded under the handle that receives the owner and mode.
int PakxFaultIo::KeepOwnerAndMode(io::Handle from, io::Handle to, bool* ownerKept, bool* groupKept) {
  return Plain(On(PakxCall::KeepOwnerAndMode, to),
               [&] { return sys_.KeepOwnerAndMode(from, to, ownerKept, groupKept); });
}

int PakxFaultIo::LinkTarget(const std::string& path, std::string* target) {
  return Plain(On(PakxCall::LinkTarget), [&] { return sys_.LinkTarget(path, target); });
}

int PakxFaultIo::MakeDir(const std::string& path) {
  return Plain(On(PakxCall::MakeDir), [&] { return sys_.MakeDir(path); });
}

int PakxFaultIo::RemoveDir(const std::string& path) {
  return Plain(On(PakxCall::RemoveDir), [&] { return sys_.RemoveDir(path); });
}

int PakxFaultIo::OpenDir(const std::string& path, io::Handle* dir) {
  return Plain(On(PakxCall::OpenDir), [&] { return sys_.OpenDir(path, dir); });
}

int PakxFaultIo::CloseDir(io::Handle dir) {
  return Releasing(On(PakxCall::CloseDir, dir), [&] { return sys_.CloseDir(dir); });
}

int PakxFaultIo::StatAt(io::Handle dir, const std::string& name, io::FileId* id) {
  return Plain(OnName(PakxCall::StatAt, dir, name), [&] { return sys_.StatAt(dir, Name(name), id); });
}

int PakxFaultIo::CreateAt(io::Handle dir, const std::string& name, io::Handle* h) {
  // Runs before the call is numbered and without the lock, so it can make file calls of its own,
  // which then come first in the list. It runs even if the creation is then made to fail.
  if (beforeCreate) beforeCreate();
  return Plain(OnName(PakxCall::CreateAt, dir, name), [&] { return sys_.CreateAt(dir, Name(name), h); });
}

// The record carries the new name; the old one is not kept.
int PakxFaultIo::RenameAt(io::Handle dir, const std::string& from, const std::string& to) {
  return Plain(OnName(PakxCall::RenameAt, dir, to), [&] { return sys_.RenameAt(dir, Name(from), Name(to)); });
}

int PakxFaultIo::RenameNoReplaceAt(io::Handle dir, const std::string& from, const std::string& to) {
  // Returns before recording, so switching the feature off shifts the numbers of later calls. The
  // same goes for hardLinks, unnamed and mapped.
  if (!noReplace) return EINVAL;
  return Plain(OnName(PakxCall::RenameNoReplaceAt, dir, to),
               [&] { return sys_.RenameNoReplaceAt(dir, Name(from), Name(to)); });
}

int PakxFaultIo::HardLinkAt(io::Handle dir, const std::string& from, const std::string& to) {
  if (!hardLinks) return EPERM;
  return Plain(OnName(PakxCall::HardLinkAt, dir, to), [&] { return sys_.HardLinkAt(dir, Name(from), Name(to)); });
}

int PakxFaultIo::UnlinkAt(io::Handle dir, const std::string& name) {
  return Plain(OnName(PakxCall::UnlinkAt, dir, name), [&] { return sys_.UnlinkAt(dir, Name(name)); });
}

int PakxFaultIo::CreateUnnamedAt(io::Handle dir, io::Handle* h) {
  if (!unnamed) return ENOSYS;
  if (beforeCreate) beforeCreate();
  return Plain(On(PakxCall::CreateUnnamedAt, dir), [&] { return sys_.CreateUnnamedAt(dir, h); });
}

// Does not run beforeCreate, unlike CreateAt and CreateUnnamedAt.
int PakxFaultIo::CreateScratchAt(io::Handle dir, io::Handle* h) {
  return Plain(On(PakxCall::CreateScratchAt, dir), [&] { return sys_.CreateScratchAt(dir, h); });
}

// The recorded handle is the file's, not the folder's, and beforeLink gets the name before any
// case folding.
int PakxFaultIo::LinkAt(io::Handle h, io::Handle dir, const std::string& name) {
  if (beforeLink) beforeLink(name);
  return Plain(OnName(PakxCall::LinkAt, h, name), [&] { return sys_.LinkAt(h, dir, Name(name)); });
}

int PakxFaultIo::MapRead(io::Handle h, uint64_t offset, std::size_t n, const void** view) {
  if (!mapped) return ENOSYS;
  return Plain(On(PakxCall::MapRead, h, offset, n), [&] { return sys_.MapRead(h, offset, n, view); });
}

// There is no handle to record, only the length; the view is unmapped even under an injected
// failure.
int PakxFaultIo::Unmap(const void* view, std::size_t n) {
  return Releasing(On(PakxCall::Unmap, io::kNoHandle, 0, n), [&] { return sys_.Unmap(view, n); });
}

// Hands out the marker values that Write, Stat and the copy calls test for. Any stream but Output
// becomes kErr.
int PakxFaultIo::StdHandle(io::StdStream which, io::Handle* h) {
  *h = which == io::StdStream::Output ? kOut : kErr;
  return 0;
}

}  // namespace paktest
