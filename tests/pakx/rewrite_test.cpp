// The durable writer of changed archives, through the fault-injecting Io:
// whatever call fails, whenever pakx is killed or interrupted, the archive
// is the old or the new one, whole, a backup is the whole old file, and no
// temporary stays after a clean stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "libpak/crc32.h"
#include "pakx/archive_file.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/rewrite.h"
#include "tests/support/files.h"
#include "tests/support/pakx_fault_io.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/temp_dir.h"

namespace pakx {
namespace {

namespace fs = std::filesystem;
using paktest::PakBuilder;
using paktest::PakxCall;
using paktest::PakxFault;
using pakxtest::Bytes;

// What replace hands the writer to put files[0] (open; `replacement` its
// bytes) in place of entry 1, `size1` bytes at offset1, of the archive `a`.
RewriteInput ReplacingEntry1(ArchiveFile* a, std::vector<ReplacementFile>* files, const Bytes& replacement,
                             uint64_t offset1, uint64_t size1) {
  (*files)[0].size = replacement.size();
  (*files)[0].crc = Crc32(0, replacement);
  RewriteInput in;
  in.archive = a;
  in.files = files;
  in.replaced = {{1, 0}};
  const uint64_t tail = offset1 + size1;
  in.pieces = {Piece::OldRange(0, offset1), Piece::WholeReplacement(0, replacement.size()),
               Piece::OldRange(tail, a->dir.fileSize - tail)};
  return in;
}

class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interrupt request is process-wide state: one left over from another test would stop the
    // first run here.
    ClearInterrupt();
    for (int i = 0; i < 3; ++i) data_.push_back(pakxtest::OggData(3000 + 1000 * i, i));
    PakBuilder b;
    for (int i = 0; i < 3; ++i) b.Add("t" + std::to_string(i), data_[i]);
    old_ = b.Build();
    offset1_ = static_cast<uint64_t>(b.DataOffsetOf(1));
    // Entry 1 replaced in place by data of its own size.
    replacement_ = pakxtest::OggData(data_[1].size(), 77);
    // Because the replacement has the size of the data it replaces, nothing after it moves, and
    // the expected archive is the old one with that single range overwritten.
    expected_ = old_;
    std::copy(replacement_.begin(), replacement_.end(), expected_.begin() + static_cast<std::ptrdiff_t>(offset1_));
    paktest::WriteFile(Archive(), old_);
    paktest::WriteFile(tmp_.File("new.ogg"), replacement_);
    io_.unnamed = io_.mapped = false;
  }
  void TearDown() override { ClearInterrupt(); }

  std::string Archive() const { return tmp_.File("02"); }
  std::string Backup() const { return tmp_.File("02.orig"); }

  // Replaces entry 1 with new.ogg through io_; returns the exit code.
  int Run(const RewriteTarget& target = {}) {
    paktest::ScopedPakxIo installed(io_);
    notes_.clear();
    ArchiveFile a;
    if (const int code = ReadArchive(Archive(), &a)) return code;
    std::vector<ReplacementFile> files(1);
    files[0].path = tmp_.File("new.ogg");
    if (const int err = io::Current().OpenRead(files[0].path, &files[0].handle)) return 100 + err;
    const RewriteInput in = ReplacingEntry1(&a, &files, replacement_, offset1_, data_[1].size());
    const int code = WriteRewrite(in, target, &notes_);
    io::Current().Close(files[0].handle);
    return code;
  }

  // What may be on disk at any moment.
  void ExpectOldOrNew(const std::string& where) {
    const Bytes now = paktest::ReadFile(Archive());
    EXPECT_TRUE(now == old_ || now == expected_) << where << ": the archive is neither old nor new";
    // Having no backup is fine at any moment, a partial one is not. This fits only runs that start
    // without a file of other content at the backup's name.
    if (fs::exists(Backup())) {
      EXPECT_EQ(paktest::ReadFile(Backup()), old_) << where << ": the backup is not the old archive";
    }
  }
  void ExpectNoTemporary() {
    // A temporary is known by the leading dot of its name; the files the tests put in this folder
    // have none.
    for (const std::string& n : pakxtest::FilesIn(tmp_.path())) EXPECT_NE(n[0], '.') << "temporary left: " << n;
  }

  paktest::TempDir tmp_;
  // Lives through all runs of one test: its call list, error text, hook and fault stay until the
  // test resets them.
  paktest::PakxFaultIo io_;
  std::vector<Bytes> data_;
  Bytes old_, expected_, replacement_;
  uint64_t offset1_ = 0;
  std::vector<std::string> notes_;
};

ino_t Inode(const std::string& path) {
  struct stat st {};
  // If stat fails, the zeroed struct makes the result 0, next to the recorded failure.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(Rewrite, ReplacesInPlaceKeepingTheOldFileAsBackupByALink) {
  // Taken before the run, as afterwards the archive's name belongs to another file. A copy could
  // not have this inode while the old file still exists.
  const ino_t before = Inode(Archive());
  ASSERT_EQ(Run(), 0) << io_.err;
  EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
  EXPECT_EQ(paktest::ReadFile(Backup()), old_);
  EXPECT_EQ(Inode(Backup()), before) << "the backup is a copy, not the old file";
  ExpectNoTemporary();
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "the old archive is kept as '" + Backup() + "'");
  // Order: the data is flushed before any name points at it, the folder after.
  std::vector<PakxCall> order;
  // Reads and writes are left out, so the comparison pins the order of these four calls and also
  // that each is made just once.
  for (const auto& k : io_.calls())
    if (k.call == PakxCall::Sync || k.call == PakxCall::HardLinkAt || k.call == PakxCall::RenameAt ||
        k.call == PakxCall::SyncDir)
      order.push_back(k.call);
  EXPECT_EQ(order, (std::vector<PakxCall>{PakxCall::Sync, PakxCall::HardLinkAt, PakxCall::RenameAt,
                                          PakxCall::SyncDir}));
}

TEST_F(Rewrite, BackupTargets) {
  struct Case {
    const char* name;
    bool backupThere, backup, hardLinks;
    bool backupAfter;  // the old archive is in 02.orig afterwards
  } cases[] = {
      {"existing backup kept", true, true, true, false},
      {"no backup", false, false, true, false},
      {"moved where there are no hard links", false, true, false, true},
      {"existing backup kept without hard links", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paktest::WriteFile(Archive(), old_);
    fs::remove(Backup());
    // The true original: this archive's entries, with the data they had first.
    PakBuilder first;
    for (int i = 0; i < 3; ++i) first.Add("t" + std::to_string(i), pakxtest::OggData(2000 + 500 * i, 40 + i));
    const Bytes mine = first.Build();
    if (c.backupThere) paktest::WriteFile(Backup(), mine);
    io_.hardLinks = c.hardLinks;
    RewriteTarget t;
    t.backup = c.backup;
    ASSERT_EQ(Run(t), 0) << io_.err;
    EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
    if (c.backupThere) {
      EXPECT_EQ(paktest::ReadFile(Backup()), mine);
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_NE(notes_[0].find("kept as it is: it is the true original"), std::string::npos) << notes_[0];
    } else if (c.backupAfter) {
      EXPECT_EQ(paktest::ReadFile(Backup()), old_);
    } else {
      EXPECT_FALSE(fs::exists(Backup()));
      EXPECT_TRUE(notes_.empty());
    }
    ExpectNoTemporary();
  }
}

// Only a backup of this archive counts as the true original: anything else
// under ARCHIVE.orig is refused before a byte is written, and left as it is;
// --no-backup goes on without one.
TEST_F(Rewrite, AnExistingBackupMustBeThisArchivesBackup) {
  const std::string shown = "pakx: '" + Backup() + "' is there already, but it is ";
  const std::string tail = ", not this archive's backup: move it away, or use --no-backup; nothing was changed\n";
  PakBuilder two, renamed;
  two.Add("t0", data_[0]).Add("t1", data_[1]);
  for (int i = 0; i < 3; ++i) renamed.Add(i == 2 ? "other" : "t" + std::to_string(i), data_[i]);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* what;
  } cases[] = {
      {"folder", [&] { fs::create_directory(Backup()); }, "a folder"},
      {"unrelated file", [&] { paktest::WriteFile(Backup(), pakxtest::Str("notes")); },
       "a file that is not a pak archive"},
      {"other entry count", [&] { paktest::WriteFile(Backup(), two.Build()); },
       "a pak archive of 2 entries, not this archive's 3"},
      {"other names", [&] { paktest::WriteFile(Backup(), renamed.Build()); },
       "a pak archive whose entry 2 has another name than this archive's"},
#ifndef _WIN32
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(Backup().c_str(), 0600), 0); }, "a FIFO, socket or device"},
      {"dangling link", [&] { fs::create_symlink("nowhere", Backup()); }, "a symbolic link"},
      {"link to a copy of the archive", [&] {
         paktest::WriteFile(tmp_.File("copy"), old_);
         fs::create_symlink(tmp_.File("copy"), Backup());
       }, "a symbolic link"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool backup : {true, false}) {
      paktest::WriteFile(Archive(), old_);
      fs::remove_all(Backup());
      c.make();
      const fs::file_type type = fs::symlink_status(Backup()).type();
      io_.ClearCalls();
      io_.err.clear();
      RewriteTarget t;
      t.backup = backup;
      const int code = Run(t);
      EXPECT_EQ(fs::symlink_status(Backup()).type(), type) << "the thing there was changed";
      ExpectNoTemporary();
      if (!backup) {
        EXPECT_EQ(code, 0) << io_.err;
        EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
        continue;
      }
      EXPECT_EQ(code, 1);
      EXPECT_EQ(io_.err, shown + c.what + tail);
      EXPECT_EQ(paktest::ReadFile(Archive()), old_);
      for (const auto& k : io_.calls()) EXPECT_NE(k.call, PakxCall::CreateAt) << "written before it was refused";
    }
  }
}

// Another program that writes to the archive, replaces or removes it while
// pakx works: seen at the commit, refused, and what it did is kept.
TEST_F(Rewrite, TheArchiveChangingBeforeTheCommitIsRefused) {
  const Bytes theirs = pakxtest::Str("another program's file");
  struct Case {
    const char* name;
    std::function<void()> act;  // while the new archive is flushed
    bool gone;                  // the name is free afterwards
  } cases[] = {
      // A program holding it open for writing, writing where pakx read.
      {"written in place", [&] {
         std::fstream f(Archive(), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(offset1_ + 10));
         f.put('x');
       }, false},
      {"grown", [&] { std::ofstream(Archive(), std::ios::binary | std::ios::app) << "more"; }, false},
      {"touched", [&] { fs::last_write_time(Archive(), fs::file_time_type::clock::now()); }, false},
#ifndef _WIN32  // Windows renames and removes nothing that pakx holds open
      {"replaced", [&] {
         paktest::WriteFile(tmp_.File("theirs"), theirs);
         fs::rename(tmp_.File("theirs"), Archive());
       }, false},
      {"removed", [&] { fs::remove(Archive()); }, true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paktest::WriteFile(Archive(), old_);
    // Times from long ago: any change the program makes moves them.
    fs::last_write_time(Archive(), fs::last_write_time(Archive()) - std::chrono::hours(24));
    fs::remove(Backup());
    io_.err.clear();
    bool acted = false;
    Bytes after;
    io_.hook = [&](PakxCall call, std::size_t, std::size_t*) {
      if (call == PakxCall::Sync && !acted) {
        acted = true;
        c.act();
        after = c.gone ? Bytes{} : paktest::ReadFile(Archive());
      }
      return -1;
    };
    const int code = Run();
    io_.hook = nullptr;
    ASSERT_TRUE(acted);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(io_.err, "pakx: '" + Archive() + "': the archive changed while pakx worked; nothing was changed\n");
    EXPECT_EQ(fs::exists(Archive()), !c.gone);
    if (!c.gone) {
      EXPECT_EQ(paktest::ReadFile(Archive()), after);
    }
    EXPECT_FALSE(fs::exists(Backup()));
    ExpectNoTemporary();
  }
}

// What fails names the archive or its folder, never the temporary, and
// ends with "nothing was changed".
TEST_F(Rewrite, FailuresNameTheArchive) {
  const std::string folder = tmp_.path();
  struct Case {
    PakxCall call;
    int err;
    bool hardLinks;
    std::string message;
  } cases[] = {
      {PakxCall::CreateAt, EACCES, true,
       "cannot write the new archive into '" + folder + "': Permission denied; nothing was changed"},
      {PakxCall::CreateAt, ENOSPC, true,
       "cannot write the new archive into '" + folder + "': No space left on device; nothing was changed"},
      {PakxCall::CopyRange, ENOSPC, true,
       "cannot write the new archive '" + Archive() + "': No space left on device; nothing was changed"},
      {PakxCall::OpenRead, EIO, true,
       "cannot read back the new archive '" + Archive() + "': Input/output error; nothing was changed"},
      {PakxCall::RenameNoReplaceAt, EPERM, false,
       "cannot rename '" + Archive() + "' to '" + Backup() + "': Operation not permitted; nothing was changed"},
      {PakxCall::RenameAt, EPERM, true,
       "cannot put the new archive '" + Archive() + "' in place: Operation not permitted; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(paktest::PakxCallName(c.call));
    paktest::WriteFile(Archive(), old_);
    fs::remove(Backup());
    io_.err.clear();
    io_.hardLinks = c.hardLinks;
    // The first such call after the archive was read.
    bool armed = false, failed = false;
    io_.hook = [&](PakxCall call, std::size_t, std::size_t*) {
      if (call == PakxCall::OpenDir) armed = true;
      if (!armed || failed || call != c.call) return -1;
      failed = true;
      return c.err;
    };
    EXPECT_EQ(Run(), 1);
    io_.hook = nullptr;
    EXPECT_TRUE(failed);
    EXPECT_EQ(io_.err, "pakx: " + c.message + "\n");
    EXPECT_EQ(paktest::ReadFile(Archive()), old_);
    EXPECT_FALSE(fs::exists(Backup()));
    ExpectNoTemporary();
  }
}

#ifndef _WIN32
// The game runs as its user: the new archive has the old one's mode, owner
// and group, whatever the umask of the one who ran pakx.
TEST_F(Rewrite, TheNewArchiveKeepsModeOwnerAndGroup) {
  const mode_t mask = ::umask(077);
  struct Case {
    mode_t mode;
    bool chown;  // to another user and group (only root may)
  } cases[] = {{0644, false}, {0640, false}, {0444, false}, {0664, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    paktest::WriteFile(Archive(), old_);
    fs::remove(Backup());
    ASSERT_EQ(::chmod(Archive().c_str(), c.mode), 0);
    const bool root = ::geteuid() == 0;
    if (c.chown && root) {
      ASSERT_EQ(::chown(Archive().c_str(), 4321, 4322), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(Archive().c_str(), &before), 0);
    ASSERT_EQ(Run(), 0) << io_.err;
    struct stat after {};
    ASSERT_EQ(::stat(Archive().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
  }
  ::umask(mask);
}
#endif

TEST_F(Rewrite, OutputElsewhereOnlyReadsTheArchive) {
  RewriteTarget t;
  t.output = tmp_.File("mod/02");
  fs::create_directory(tmp_.File("mod"));
  paktest::WriteFile(t.output, pakxtest::Str("an older build"));  // replaced, as cp would
  ASSERT_EQ(Run(t), 0) << io_.err;
  EXPECT_EQ(paktest::ReadFile(Archive()), old_);
  EXPECT_EQ(paktest::ReadFile(t.output), expected_);
  EXPECT_FALSE(fs::exists(Backup()));
  // The archive itself is not replaced, so there is nothing to back up. Looking at the calls also
  // catches a link that was made and removed again.
  for (const auto& k : io_.calls()) EXPECT_NE(k.call, PakxCall::HardLinkAt);
  ExpectNoTemporary();
}

TEST_F(Rewrite, EveryCallFailingLeavesOldOrNewAndNoTemporary) {
  // A clean run first, to learn how many calls there are to fail.
  ASSERT_EQ(Run(), 0) << io_.err;
  const std::size_t calls = io_.calls().size();
  for (bool hardLinks : {true, false}) {
    // The count comes from the first run, and the way without hard links may differ by a few
    // calls, hence the margin. Where i lies past the last call nothing fails, and the run has to
    // succeed.
    for (std::size_t i = 0; i < calls + 4; ++i) {
      paktest::WriteFile(Archive(), old_);
      fs::remove(Backup());
      io_.hardLinks = hardLinks;
      // Index i counts from the start of this run, and calls()[i] below must name the call that
      // failed.
      io_.ClearCalls();
      io_.err.clear();
      io_.SetFault(PakxFault::FailAt(i, EIO));
      const int code = Run();
      io_.SetFault({});
      SCOPED_TRACE("hard links " + std::to_string(hardLinks) + ", call " + std::to_string(i) + " fails: " +
                   (i < io_.calls().size() ? paktest::PakxCallName(io_.calls()[i].call) : "none"));
      ExpectOldOrNew("after the run");
      ExpectNoTemporary();
      const Bytes now = paktest::ReadFile(Archive());
      // Success is allowed although a call failed, if the new archive is complete and no error was
      // printed.
      if (code == 0) {
        EXPECT_EQ(now, expected_);
        EXPECT_TRUE(io_.err.empty()) << io_.err;
      } else if (code < 100) {  // 100 and up: the test's own open of the replacement failed
        EXPECT_NE(io_.err.find("Input/output error"), std::string::npos) << io_.err;
        // Only a failed flush of the folder comes after the new archive took the name.
        const bool afterRename = i < io_.calls().size() && io_.calls()[i].call == PakxCall::SyncDir;
        EXPECT_EQ(now, afterRename ? expected_ : old_) << io_.err;
        // A failure before that point has to undo the backup too: a link is removed, and an old
        // file that was moved away gets its name back.
        if (!afterRename) {
          EXPECT_FALSE(fs::exists(Backup())) << "a backup without a new archive";
        }
      }
    }
  }
}

TEST_F(Rewrite, AKillAtAnyCallLeavesOldOrNew) {
  // A process killed lands between two of its calls: look at the disk
  // before every call, as a kill there would leave it.
  for (bool hardLinks : {true, false}) {
    paktest::WriteFile(Archive(), old_);
    fs::remove(Backup());
    io_.hardLinks = hardLinks;
    std::size_t looks = 0;
    // The hook runs ahead of each call, and returning -1 lets the call go on as usual.
    io_.hook = [&](PakxCall, std::size_t call, std::size_t*) {
      ++looks;
      // Without hard links the old file is moved to the backup first: for
      // one call the archive's name is free, the backup holds it.
      if (!hardLinks && !fs::exists(Archive())) {
        EXPECT_EQ(paktest::ReadFile(Backup()), old_) << "call " << call;
        return -1;
      }
      const Bytes now = paktest::ReadFile(Archive());
      EXPECT_TRUE(now == old_ || now == expected_) << "call " << call;
      if (fs::exists(Backup())) {
        EXPECT_EQ(paktest::ReadFile(Backup()), old_) << "call " << call;
      }
      return -1;
    };
    ASSERT_EQ(Run(), 0) << io_.err;
    // The lambda refers to locals of this loop, so it must be gone before they are.
    io_.hook = nullptr;
    // Guards against passing without having looked: a hook that is not called would check nothing.
    EXPECT_GT(looks, 10u);
    EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
  }
}

TEST_F(Rewrite, AnInterruptBeforeTheRenameChangesNothing) {
  ASSERT_EQ(Run(), 0) << io_.err;
  // Ends as the number of calls before the first RenameAt: with the rename as the fourth call it
  // is 3.
  std::size_t renameAt = 0;
  for (const auto& k : io_.calls()) {
    if (k.call == PakxCall::RenameAt) break;
    ++renameAt;
  }
  const std::size_t calls = io_.calls().size();
  for (std::size_t i = 1; i <= calls; ++i) {
    SCOPED_TRACE("SIGTERM at call " + std::to_string(i));
    paktest::WriteFile(Archive(), old_);
    fs::remove(Backup());
    // The request of the round before is still set and would stop this run at once.
    ClearInterrupt();
    io_.ClearCalls();
    io_.hook = [i](PakxCall, std::size_t call, std::size_t*) {
      if (call == i) RequestInterrupt(SIGTERM);
      return -1;
    };
    const int code = Run();
    io_.hook = nullptr;
    ExpectNoTemporary();
    if (i <= renameAt) {
      // 128 plus the signal number, 143 for SIGTERM, is how shells report a death by signal. The
      // backup link may already exist by then and must be taken away again.
      EXPECT_EQ(code, 128 + SIGTERM) << io_.err;
      EXPECT_EQ(paktest::ReadFile(Archive()), old_);
      EXPECT_FALSE(fs::exists(Backup()));
    } else {
      EXPECT_EQ(code, 0) << io_.err;  // the new archive has the name: done
      EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
    }
  }
}

TEST_F(Rewrite, ReadBackCatchesBytesThatChangedOnTheWay) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets no other program write a file that pakx is writing";
#endif
  // The written file loses a byte before it is read back.
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    // The archive and new.ogg are opened before a temporary exists, so the loop below finds no dot
    // name for them; the read-back is the open that meets one.
    if (op != PakxCall::OpenRead) return -1;
    for (const std::string& n : pakxtest::FilesIn(tmp_.path())) {
      if (n[0] != '.') continue;
      Bytes b = paktest::ReadFile(tmp_.File(n));
      // One flipped bit leaves the size as it was, so only comparing the content can notice it.
      b[offset1_ + 5] ^= 1;
      paktest::WriteFile(tmp_.File(n), b);
    }
    return -1;
  };
  EXPECT_EQ(Run(), 1);
  // The position named is offset1_, the start of the replaced piece, although the changed byte
  // lies 5 further on.
  EXPECT_EQ(io_.err, "pakx: the new archive, read back, differs from what was written at byte " +
                         std::to_string(offset1_) + "; nothing was changed\n");
  EXPECT_EQ(paktest::ReadFile(Archive()), old_);
  EXPECT_FALSE(fs::exists(Backup()));
  ExpectNoTemporary();
}

TEST(SameFile, NamesOfOneFileAreToldFromCopies) {
  paktest::TempDir tmp;
  PakBuilder b;
  b.Add("a", pakxtest::OggData(100000, 1));
  const Bytes archive = b.Build();
  paktest::WriteFile(tmp.File("02"), archive);
  fs::create_hard_link(tmp.File("02"), tmp.File("second"));
  // File times tick in jiffies: copies made later than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::copy_file(tmp.File("02"), tmp.File("copy"));
  // A copy with the same modification time (cp -p): its status change time differs.
  fs::copy_file(tmp.File("02"), tmp.File("copy-p"));
  fs::last_write_time(tmp.File("copy-p"), fs::last_write_time(tmp.File("02")));
  struct Case {
    const char* name;
    bool freshIds;  // identities that cannot be trusted
    bool same;
  } cases[] = {
      {"second", false, true}, {"second", true, true}, {"copy", false, false},
      {"copy", true, false},   {"copy-p", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.freshIds ? " with an inode per name" : ""));
    paktest::PakxFaultIo io;
    // With this set, two names of one file no longer share an identity, so sameness has to be told
    // by other means: "second" must still match, and neither copy may.
    io.freshIds = c.freshIds;
    paktest::ScopedPakxIo installed(io);
    ArchiveFile a;
    ASSERT_EQ(ReadArchive(tmp.File("02"), &a), 0);
    io::Handle h = io::kNoHandle;
    ASSERT_EQ(io.OpenRead(tmp.File(c.name), &h), 0);
    // Starts as the wrong answer, so a SameFileAs that returns 0 without setting it fails the
    // test.
    bool same = !c.same;
    EXPECT_EQ(SameFileAs(io, a, h, &same), 0);
    EXPECT_EQ(same, c.same);
    io.Close(h);
  }
}

// An archive large enough that its read-back runs on several threads while
// it is written: what it reports is what a check from the first byte to the
// last finds first, however the threads ran. Reads of the new file that come
// back short (it seems to end there) or fail, at chosen offsets.
TEST(LargeRewrite, TheFirstPieceThatFailsIsTheOneReported) {
  constexpr uint64_t kMiB = 1u << 20;
  paktest::TempDir tmp;
  std::vector<Bytes> data;
  PakBuilder b;
  for (int i = 0; i < 6; ++i) {
    data.emplace_back(4 * kMiB + 1000 * i);
    for (std::size_t k = 0; k < data.back().size(); ++k) data.back()[k] = static_cast<unsigned char>(k * 7 + i);
    b.Add("t" + std::to_string(i), data.back());
  }
  const Bytes old = b.Build();
  const uint64_t offset1 = static_cast<uint64_t>(b.DataOffsetOf(1)), tail = offset1 + data[1].size();
  Bytes replacement = data[1];
  for (unsigned char& c : replacement) c ^= 0x5a;
  paktest::WriteFile(tmp.File("new.dat"), replacement);
  const std::string archive = tmp.File("02");
  const std::string afterTail = std::to_string(tail);
  struct Fault {
    uint64_t at;  // a read of the new file at this offset or past it, within 256 KiB
    int err;      // 0: it comes back empty
    bool slow = false;  // answered only after 200 ms: later reads fail first
  };
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::string message;
  } cases[] = {
      {"late only", {{20 * kMiB, 0}}, "the new archive, read back, differs from what was written at byte " + afterTail},
      {"early and late", {{20 * kMiB, 0}, {kMiB, 0, true}},
       "the new archive, read back, differs from what was written at byte 0"},
      {"two in one piece", {{20 * kMiB, 0}, {12 * kMiB, 0}},
       "the new archive, read back, differs from what was written at byte " + afterTail},
      {"a late failure, an early short read", {{20 * kMiB, EIO}, {2 * kMiB, 0, true}},
       "the new archive, read back, differs from what was written at byte 0"},
      {"a late failure", {{20 * kMiB, EIO}},
       "cannot read back the new archive '" + archive + "': Input/output error"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      paktest::WriteFile(archive, old);
      fs::remove(tmp.File("02.orig"));
      paktest::PakxFaultIo io;
      io.unnamed = io.mapped = false;
      paktest::ScopedPakxIo installed(io);
      ArchiveFile a;
      ASSERT_EQ(ReadArchive(archive, &a), 0);
      std::vector<ReplacementFile> files(1);
      files[0].path = tmp.File("new.dat");
      ASSERT_EQ(io.OpenRead(files[0].path, &files[0].handle), 0);
      const RewriteInput in = ReplacingEntry1(&a, &files, replacement, offset1, data[1].size());
      const io::Handle archiveHandle = a.handle, replacementHandle = files[0].handle;
      io.recordHook = [&](const paktest::PakxCallRecord& r, std::size_t* n) {
        if (r.call != PakxCall::ReadAt || r.handle == archiveHandle || r.handle == replacementHandle) return -1;
        for (const Fault& f : c.faults) {
          if (r.offset < f.at || r.offset >= f.at + (256u << 10)) continue;
          if (f.slow) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (f.err != 0) return f.err;
          *n = 0;
        }
        return -1;
      };
      std::vector<std::string> notes;
      EXPECT_EQ(WriteRewrite(in, {}, &notes), 1);
      io.recordHook = nullptr;
      io.Close(files[0].handle);
      EXPECT_EQ(io.err, "pakx: " + c.message + "; nothing was changed\n");
      EXPECT_EQ(paktest::ReadFile(archive), old);
      EXPECT_FALSE(fs::exists(tmp.File("02.orig")));
      for (const std::string& n : pakxtest::FilesIn(tmp.path())) EXPECT_NE(n[0], '.') << "temporary left: " << n;
    }
  }
}

// extract's look at its output folder and replace's look at a file it is
// given tell the archive by one rule: where neither identities nor times
// tell two files apart, their first and last bytes do.
TEST(SameFile, TheOutputFolderAndReplaceTellTheArchiveByOneRule) {
  paktest::TempDir tmp;
  PakBuilder b;
  b.Add("a", pakxtest::OggData(300000, 1));
  const Bytes archive = b.Build();
  const std::string out = tmp.File("out");
  fs::create_directories(out);
  paktest::WriteFile(tmp.File("out/02"), archive);
  fs::create_hard_link(tmp.File("out/02"), tmp.File("out/second"));
  // File times tick in jiffies: copies made later than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto changed = [&](const char* name, std::size_t at, bool longer = false) {
    Bytes bytes = archive;
    if (longer) bytes.push_back(0);
    else bytes[at] ^= 1;
    paktest::WriteFile(tmp.File(std::string("out/") + name), bytes);
  };
  paktest::WriteFile(tmp.File("out/copy"), archive);
  changed("head", 100);
  changed("tail", archive.size() - 1);
  changed("longer", 0, true);
  struct Case {
    const char* name;
    bool freshIds, noTimes;
    bool archive;  // told to be the archive
  } cases[] = {
      {"second", false, false, true}, {"second", true, true, true},  {"copy", false, false, false},
      {"copy", true, true, true},     {"head", true, true, false},   {"head", false, true, false},
      {"tail", true, true, false},    {"longer", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.freshIds ? ", an inode per name" : "") + (c.noTimes ? ", no times" : ""));
    paktest::PakxFaultIo io;
    io.freshIds = c.freshIds;
    io.noTimes = c.noTimes;
    paktest::ScopedPakxIo installed(io);
    ArchiveFile a;
    ASSERT_EQ(ReadArchive(tmp.File("out/02"), &a), 0);
    io::Handle h = io::kNoHandle;
    ASSERT_EQ(io.OpenRead(tmp.File(std::string("out/") + c.name), &h), 0);
    bool same = !c.archive;
    EXPECT_EQ(SameFileAs(io, a, h, &same), 0);
    io.Close(h);
    FolderLookup look(io, out, a);
    ASSERT_EQ(look.Open(), 0);
    NameLookup::Found found = NameLookup::Found::Nothing;
    EXPECT_EQ(look.Find(c.name, &found), 0);
    EXPECT_EQ(same, c.archive) << "replace's look";
    EXPECT_EQ(found, c.archive ? NameLookup::Found::Archive : NameLookup::Found::File) << "the output folder's look";
  }
}

// The split is at the last slash. A bare name gets "." and a file in the root gets "/", so the
// folder is not empty in either case, and doubled slashes further left stay as they are.
TEST(SplitPathTest, FolderAndName) {
  struct Case {
    const char *path, *folder, *name;
  } cases[] = {{"02", ".", "02"}, {"data/02", "data", "02"}, {"/02", "/", "02"}, {"a//b/02", "a//b", "02"}};
  for (const Case& c : cases) {
    std::string folder, name;
    SplitPath(c.path, &folder, &name);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace pakx
