/*
 * Looks after the output folder's handle and tells whether a name in it leads to the archive being
 * read. FolderLookup gets the handle from Open or Make, and Find and FoldsCase work through it;
 * Unmake takes back what Make created. Find and SameFileAs go from cheap to costly: identity
 * first, then size and times, and bytes only when those agree.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/output/folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pakx/copy.h"

namespace pakx {

namespace {

constexpr uint64_t kProbe = 64u << 10;

// The last part of the rule, for two files of one size and stamp: their
// first and last kProbe bytes.
int HeadAndTailEqual(io::Io& io, io::Handle a, io::Handle b, uint64_t size, bool* equal) {
  int which = 0;
  const uint64_t head = std::min<uint64_t>(size, kProbe);
  if (const int err = CompareBytes(io, a, 0, b, 0, head, equal, &which)) return err;
  if (*equal && size > head) {
    // Starts the tail no earlier than the head's end. At 100 KiB the head is 64 and the tail the
    // other 36, so files up to 128 KiB are compared whole; in larger ones the middle is not looked
    // at.
    const uint64_t tail = std::min<uint64_t>(size - head, kProbe);
    if (const int err = CompareBytes(io, a, size - tail, b, size - tail, tail, equal, &which)) return err;
  }
  return 0;
}

}  // namespace

// `dir` is borrowed: the class never closes it. The clock value in the stem makes it unlikely that
// two runs pick the same temporary names.
OutputFolder::OutputFolder(io::Io& io, io::Handle dir, std::string path)
    : io_(io),
      dir_(dir),
      path_(std::move(path)),
      stem_(".pakx-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-") {}

std::string OutputFolder::Shown(const std::string& name) const { return io::JoinPath(path_, name); }

int SameFileAs(io::Io& io, const ArchiveFile& a, io::Handle h, bool* same) {
  *same = false;
  io::FileId id;
  uint64_t size = 0;
  if (const int err = io.Stat(h, &size, &id)) return err;
  if (id == a.id) {
    *same = true;
    return 0;
  }
  if (size != a.dir.fileSize) return 0;
  io::FileStamp mine, theirs;
  if (const int err = io.Stamp(a.handle, &mine)) return err;
  if (const int err = io.Stamp(h, &theirs)) return err;
  if (!(mine == theirs)) return 0;
  return HeadAndTailEqual(io, a.handle, h, size, same);
}

FolderLookup::~FolderLookup() {
  if (dir_ != io::kNoHandle) io_.CloseDir(dir_);
}

int FolderLookup::Open() {
  const int err = io_.OpenDir(path_, &dir_);
  if (err != 0) dir_ = io::kNoHandle;
  // A missing folder counts as success with no handle, which Find takes as an empty folder.
  return err == ENOENT ? 0 : err;
}

// Does nothing once there is a handle. Should opening fail after the folders were made, made_
// still lists them for Unmake.
int FolderLookup::Make() {
  if (dir_ != io::kNoHandle) return 0;
  int err = io::MakeDirs(io_, path_, &made_);
  if (err == 0) err = io_.OpenDir(path_, &dir_);
  if (err != 0) dir_ = io::kNoHandle;
  return err;
}

void FolderLookup::Unmake() {
  if (made_.empty()) return;
  if (dir_ != io::kNoHandle) io_.CloseDir(dir_);
  dir_ = io::kNoHandle;
  // Innermost first, since a folder must be empty to go: `out/a` before `out`. One that cannot be
  // removed keeps its parents filled, so the loop stops there.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if (io_.RemoveDir(*it) != 0) break;
  made_.clear();
}

int FolderLookup::Find(const std::string& name, Found* found) {
  *found = Found::Nothing;
  if (dir_ == io::kNoHandle) return 0;
  io::FileId id;
  int err = io_.StatAt(dir_, name, &id);
  if (err == ENOENT) return 0;
  if (err != 0) return err;
  *found = id == archive_.id ? Found::Archive : Found::File;
  if (*found == Found::Archive) return 0;
  // The archive's stamp is read once and kept for later names.
  if (!stamped_) {
    err = io_.Stamp(archive_.handle, &archiveStamp_);
    if (err == ENOSYS) return 0;  // nothing more to tell by
    if (err != 0) return err;
    stamped_ = true;
  }
  io::FileStamp there;
  err = io_.StampAt(dir_, name, &there);
  // ENOENT here means the file went away after StatAt saw it; the answer stays File.
  if (err == ENOSYS || err == ENOENT) return 0;
  if (err != 0) return err;
  if (!(there == archiveStamp_)) return 0;
  // Stamped as the archive: its bytes decide. What cannot be opened as a
  // plain file (a link, a FIFO) stays the archive: it is left alone.
  *found = Found::Archive;
  io::Handle h = io::kNoHandle;
  // Failing to open is no error: *found is already Archive, the answer that keeps the name from
  // being written to.
  if (io_.OpenReadAt(dir_, name, &h) != 0) return 0;
  bool equal = true;
  err = HeadAndTailEqual(io_, archive_.handle, h, there.size, &equal);
  io_.Close(h);
  if (err != 0) return err;
  if (!equal) *found = Found::File;
  return 0;
}

int FolderLookup::FoldsCase(bool* folds) {
  *folds = false;
  // The question can be answered only by a file in the folder, so a missing folder is made now.
  if (const int err = Make()) return err;
  OutputFolder names(io_, dir_, path_);  // the one scheme of temporary names
  std::string lower;
  io::Handle h = io::kNoHandle;
  int err = names.CreateTemporary(&lower, &h);
  if (err != 0) return err;
  err = io::WriteFully(io_, h, lower.data(), lower.size());
  if (const int closed = io_.Close(h); err == 0) err = closed;
  std::string upper = lower;
  // Changes ASCII letters only, which is enough: the stem's "pakx" makes the two spellings differ.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  io::FileId made, other;
  if (err == 0) err = io_.StatAt(dir_, lower, &made);
  if (err == 0) err = io_.StatAt(dir_, upper, &other);
  if (err == 0 && other == made) {
    *folds = true;
  } else if (err == 0) {
    // The other spelling leads to a file with another identity: either the probe under a second
    // inode, or a file of someone else's. Only the content tells them apart.
    io::Handle read = io::kNoHandle;
    err = io_.OpenRead(io::JoinPath(path_, upper), &read);
    if (err == 0) {
      // One byte more than the name, so that a longer file which merely begins with it is noticed:
      // for a name of 20 bytes, `got` would be 21.
      std::string back(lower.size() + 1, '\0');
      std::size_t got = 0;
      err = io::ReadFully(io_, read, back.data(), back.size(), 0, &got);
      io_.Close(read);
      *folds = err == 0 && back.compare(0, got, lower) == 0 && got == lower.size();
    }
  }
  if (err == ENOENT) err = 0;  // no such second spelling: case is kept
  // Reached on errors too, so the probe is removed whatever the outcome; its own failure is not
  // reported.
  io_.UnlinkAt(dir_, lower);
  return err;
}

}  // namespace pakx
