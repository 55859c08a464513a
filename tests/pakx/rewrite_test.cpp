// The durable writer of changed archives, through the fault-injecting Io:
// whatever call fails, whenever pakx is killed or interrupted, the archive
// is the old or the new one, whole, a backup is the whole old file, and no
// temporary stays after a clean stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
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

class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    for (int i = 0; i < 3; ++i) data_.push_back(pakxtest::OggData(3000 + 1000 * i, i));
    PakBuilder b;
    for (int i = 0; i < 3; ++i) b.Add("t" + std::to_string(i), data_[i]);
    old_ = b.Build();
    offset1_ = static_cast<uint64_t>(b.DataOffsetOf(1));
    // Entry 1 replaced in place by data of its own size.
    replacement_ = pakxtest::OggData(data_[1].size(), 77);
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
    files[0].size = replacement_.size();
    files[0].crc = Crc32(0, replacement_);
    RewriteInput in;
    in.archive = &a;
    in.files = &files;
    in.replaced = {{1, 0}};
    RewritePiece head, file, tail;
    head.size = offset1_;
    file.kind = RewritePiece::Kind::File;
    file.size = replacement_.size();
    tail.from = offset1_ + data_[1].size();
    tail.size = old_.size() - tail.from;
    in.pieces = {head, file, tail};
    const int code = WriteRewrite(in, target, &notes_);
    io::Current().Close(files[0].handle);
    return code;
  }

  // What may be on disk at any moment.
  void ExpectOldOrNew(const std::string& where) {
    const Bytes now = paktest::ReadFile(Archive());
    EXPECT_TRUE(now == old_ || now == expected_) << where << ": the archive is neither old nor new";
    if (fs::exists(Backup())) {
      EXPECT_EQ(paktest::ReadFile(Backup()), old_) << where << ": the backup is not the old archive";
    }
  }
  void ExpectNoTemporary() {
    for (const std::string& n : pakxtest::FilesIn(tmp_.path())) EXPECT_NE(n[0], '.') << "temporary left: " << n;
  }

  paktest::TempDir tmp_;
  paktest::PakxFaultIo io_;
  std::vector<Bytes> data_;
  Bytes old_, expected_, replacement_;
  uint64_t offset1_ = 0;
  std::vector<std::string> notes_;
};

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(Rewrite, ReplacesInPlaceKeepingTheOldFileAsBackupByALink) {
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
    const Bytes mine = pakxtest::Str("the true original");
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

TEST_F(Rewrite, OutputElsewhereOnlyReadsTheArchive) {
  RewriteTarget t;
  t.output = tmp_.File("mod/02");
  fs::create_directory(tmp_.File("mod"));
  paktest::WriteFile(t.output, pakxtest::Str("an older build"));  // replaced, as cp would
  ASSERT_EQ(Run(t), 0) << io_.err;
  EXPECT_EQ(paktest::ReadFile(Archive()), old_);
  EXPECT_EQ(paktest::ReadFile(t.output), expected_);
  EXPECT_FALSE(fs::exists(Backup()));
  for (const auto& k : io_.calls()) EXPECT_NE(k.call, PakxCall::HardLinkAt);
  ExpectNoTemporary();
}

TEST_F(Rewrite, EveryCallFailingLeavesOldOrNewAndNoTemporary) {
  ASSERT_EQ(Run(), 0) << io_.err;
  const std::size_t calls = io_.calls().size();
  for (bool hardLinks : {true, false}) {
    for (std::size_t i = 0; i < calls + 4; ++i) {
      paktest::WriteFile(Archive(), old_);
      fs::remove(Backup());
      io_.hardLinks = hardLinks;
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
      if (code == 0) {
        EXPECT_EQ(now, expected_);
        EXPECT_TRUE(io_.err.empty()) << io_.err;
      } else if (code < 100) {  // 100 and up: the test's own open of the replacement failed
        EXPECT_NE(io_.err.find("Input/output error"), std::string::npos) << io_.err;
        // Only a failed flush of the folder comes after the new archive took the name.
        const bool afterRename = i < io_.calls().size() && io_.calls()[i].call == PakxCall::SyncDir;
        EXPECT_EQ(now, afterRename ? expected_ : old_) << io_.err;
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
    io_.hook = nullptr;
    EXPECT_GT(looks, 10u);
    EXPECT_EQ(paktest::ReadFile(Archive()), expected_);
  }
}

TEST_F(Rewrite, AnInterruptBeforeTheRenameChangesNothing) {
  ASSERT_EQ(Run(), 0) << io_.err;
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
    if (op != PakxCall::OpenRead) return -1;
    for (const std::string& n : pakxtest::FilesIn(tmp_.path())) {
      if (n[0] != '.') continue;
      Bytes b = paktest::ReadFile(tmp_.File(n));
      b[offset1_ + 5] ^= 1;
      paktest::WriteFile(tmp_.File(n), b);
    }
    return -1;
  };
  EXPECT_EQ(Run(), 1);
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
    io.freshIds = c.freshIds;
    paktest::ScopedPakxIo installed(io);
    ArchiveFile a;
    ASSERT_EQ(ReadArchive(tmp.File("02"), &a), 0);
    io::Handle h = io::kNoHandle;
    ASSERT_EQ(io.OpenRead(tmp.File(c.name), &h), 0);
    bool same = !c.same;
    EXPECT_EQ(SameFileAs(io, a, h, &same), 0);
    EXPECT_EQ(same, c.same);
    io.Close(h);
  }
}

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
