/*
 * Stands between pakx and the system's file calls, passing them through while keeping a numbered
 * record and spoiling at most one of them. Each counted method first hands a record to Enter,
 * which stores it, and returns at once if Enter gives an error; otherwise the real call runs
 * through sys_. Transfers also ask Allowed how many bytes to request and then write the result
 * into the newest record. The fault is chosen by position in calls_, so a run without a fault
 * yields the indices that later runs can aim at, as long as pakx makes the same calls up to that
 * point.
 */
#include "tests/reliability/pakx_fault_io.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace reltest {

namespace {

PakxCallRecord On(PakxCall call, pakx::io::Handle h = pakx::io::kNoHandle, uint64_t offset = 0,
                  std::size_t size = 0) {
  PakxCallRecord r;
  r.call = call;
  r.handle = h;
  r.offset = offset;
  r.size = size;
  return r;
}

}  // namespace

// The enum value indexes the table directly, so the names must stay in the order of PakxCall, and
// a new enumerator needs its name at the same place.
const char* PakxCallName(PakxCall call) {
  static const char* const kNames[] = {"OpenRead", "Stat",   "ReadAt",   "Write",    "CopyRange",
                                       "SendFile", "Close",  "MakeDir",  "OpenDir",  "CloseDir",
                                       "StatAt",   "CreateAt", "RenameAt", "UnlinkAt",
                                       "CreateUnnamedAt", "LinkAt", "MapRead", "Unmap",
                                       "RenameNoReplaceAt", "HardLinkAt"};
  return kNames[static_cast<int>(call)];
}

// Calls are numbered from 0 in the order they arrive. The record is stored before the test, so a
// fault at 5 hits the sixth call and that call still shows up in calls(). The limit turns an
// endless retry loop into an exception.
int PakxFaultIo::Enter(PakxCallRecord record) {
  if (calls_.size() >= kCallLimit) throw std::length_error("more than 100000 file calls: pakx does not stop");
  calls_.push_back(record);
  const bool due = fault_.at == calls_.size() - 1;
  // The kind has to be tested too: a default fault has position 0 and would otherwise hit the
  // first call. Going on is -1 because callers return any value from 0 up as the call's result.
  return due && fault_.kind == PakxFault::Kind::Fail ? fault_.err : -1;
}

// Valid only after Enter has stored the current call, since it compares the fault with the last
// index. With ShortAt(5, 100), the sixth call asks the system for 100 bytes instead of 4096, while
// a request for 60 stays 60. Calls that never ask here, such as Stat or MapRead, are untouched by
// a Short fault.
std::size_t PakxFaultIo::Allowed(std::size_t n) const {
  const bool due = fault_.kind == PakxFault::Kind::Short && fault_.at == calls_.size() - 1;
  return due ? std::min(n, fault_.moved) : n;
}

int PakxFaultIo::OpenRead(const std::string& path, pakx::io::Handle* h) {
  if (const int e = Enter(On(PakxCall::OpenRead)); e >= 0) return e;
  return sys_.OpenRead(path, h);
}

int PakxFaultIo::Stat(pakx::io::Handle h, uint64_t* size, pakx::io::FileId* id) {
  if (h == kOut || h == kErr) return EBADF;  // not a file: never the archive
  if (const int e = Enter(On(PakxCall::Stat, h)); e >= 0) return e;
  return sys_.Stat(h, size, id);
}

int PakxFaultIo::ReadAt(pakx::io::Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) {
  if (const int e = Enter(On(PakxCall::ReadAt, h, offset, n)); e >= 0) return e;
  const int e = sys_.ReadAt(h, buf, Allowed(n), offset, done);
  // The record keeps the full request in size and what really moved in done, so a shortened
  // transfer shows as done below size. An injected failure returns earlier and leaves done at 0.
  calls_.back().done = *done;
  return e;
}

int PakxFaultIo::Write(pakx::io::Handle h, const void* buf, std::size_t n, std::size_t* done) {
  // Captured text returns before Enter, so the number of messages printed does not shift the
  // indices of the file calls.
  if (h == kOut || h == kErr) {
    (h == kOut ? out : err).append(static_cast<const char*>(buf), n);
    *done = n;
    return 0;
  }
  if (const int e = Enter(On(PakxCall::Write, h, 0, n)); e >= 0) return e;
  const int e = sys_.Write(h, buf, Allowed(n), done);
  calls_.back().done = *done;
  return e;
}

int PakxFaultIo::CopyRange(pakx::io::Handle in, uint64_t offset, pakx::io::Handle o, std::size_t n,
                           std::size_t* done) {
  // The record holds the destination handle but the source offset.
  if (const int e = Enter(On(PakxCall::CopyRange, o, offset, n)); e >= 0) return e;
  if (o == kOut) return EXDEV;  // captured output: the kernel cannot copy there
  const int e = sys_.CopyRange(in, offset, o, Allowed(n), done);
  calls_.back().done = *done;
  return e;
}

int PakxFaultIo::SendFile(pakx::io::Handle in, uint64_t offset, pakx::io::Handle o, std::size_t n,
                          std::size_t* done) {
  if (const int e = Enter(On(PakxCall::SendFile, o, offset, n)); e >= 0) return e;
  // Refused only after Enter, so the attempt is counted and can itself be made to fail. Only Write
  // fills the captured output, so the bytes have to arrive that way.
  if (o == kOut) return EINVAL;
  const int e = sys_.SendFile(in, offset, o, Allowed(n), done);
  calls_.back().done = *done;
  return e;
}

// Like close(2): the handle is gone even when the call reports an error.
int PakxFaultIo::Close(pakx::io::Handle h) {
  const int injected = Enter(On(PakxCall::Close, h));
  const int real = sys_.Close(h);
  // The real close has already run; if both report an error, the injected one wins.
  return injected >= 0 ? injected : real;
}

int PakxFaultIo::MakeDir(const std::string& path) {
  if (const int e = Enter(On(PakxCall::MakeDir)); e >= 0) return e;
  return sys_.MakeDir(path);
}

int PakxFaultIo::OpenDir(const std::string& path, pakx::io::Handle* dir) {
  if (const int e = Enter(On(PakxCall::OpenDir)); e >= 0) return e;
  return sys_.OpenDir(path, dir);
}

int PakxFaultIo::CloseDir(pakx::io::Handle dir) {
  const int injected = Enter(On(PakxCall::CloseDir, dir));
  const int real = sys_.CloseDir(dir);
  return injected >= 0 ? injected : real;
}

int PakxFaultIo::StatAt(pakx::io::Handle dir, const std::string& name, pakx::io::FileId* id) {
  if (const int e = Enter(On(PakxCall::StatAt, dir)); e >= 0) return e;
  return sys_.StatAt(dir, name, id);
}

int PakxFaultIo::CreateAt(pakx::io::Handle dir, const std::string& name, pakx::io::Handle* h) {
  if (const int e = Enter(On(PakxCall::CreateAt, dir)); e >= 0) return e;
  return sys_.CreateAt(dir, name, h);
}

int PakxFaultIo::RenameAt(pakx::io::Handle dir, const std::string& from, const std::string& to) {
  if (const int e = Enter(On(PakxCall::RenameAt, dir)); e >= 0) return e;
  return sys_.RenameAt(dir, from, to);
}

int PakxFaultIo::UnlinkAt(pakx::io::Handle dir, const std::string& name) {
  if (const int e = Enter(On(PakxCall::UnlinkAt, dir)); e >= 0) return e;
  return sys_.UnlinkAt(dir, name);
}

int PakxFaultIo::RenameNoReplaceAt(pakx::io::Handle dir, const std::string& from, const std::string& to) {
  if (const int e = Enter(On(PakxCall::RenameNoReplaceAt, dir)); e >= 0) return e;
  return sys_.RenameNoReplaceAt(dir, from, to);
}

int PakxFaultIo::HardLinkAt(pakx::io::Handle dir, const std::string& from, const std::string& to) {
  if (const int e = Enter(On(PakxCall::HardLinkAt, dir)); e >= 0) return e;
  return sys_.HardLinkAt(dir, from, to);
}

int PakxFaultIo::CreateUnnamedAt(pakx::io::Handle dir, pakx::io::Handle* h) {
  if (const int e = Enter(On(PakxCall::CreateUnnamedAt, dir)); e >= 0) return e;
  return sys_.CreateUnnamedAt(dir, h);
}

int PakxFaultIo::LinkAt(pakx::io::Handle h, pakx::io::Handle dir, const std::string& name) {
  // Recorded under the handle of the file being linked, unlike the other calls that take a folder,
  // which record the folder.
  if (const int e = Enter(On(PakxCall::LinkAt, h)); e >= 0) return e;
  return sys_.LinkAt(h, dir, name);
}

int PakxFaultIo::MapRead(pakx::io::Handle h, uint64_t offset, std::size_t n, const void** view) {
  if (const int e = Enter(On(PakxCall::MapRead, h, offset, n)); e >= 0) return e;
  return sys_.MapRead(h, offset, n, view);
}

// Like munmap after a failure report: the view is gone either way, so
// memory stays bounded whatever the fault.
int PakxFaultIo::Unmap(const void* view, std::size_t n) {
  const int injected = Enter(On(PakxCall::Unmap, pakx::io::kNoHandle, 0, n));
  const int real = sys_.Unmap(view, n);
  return injected >= 0 ? injected : real;
}

// Hands out made-up negative handles that Stat, Write and the kernel copies recognise before
// anything reaches the system.
int PakxFaultIo::StdHandle(pakx::io::Std which, pakx::io::Handle* h) {
  *h = which == pakx::io::Std::Out ? kOut : kErr;
  return 0;
}

}  // namespace reltest
