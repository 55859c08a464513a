// The whole `replace` command through the fault-injecting Io: every call
// failing in turn, and a kill between any two calls, leave the archive old
// or new, whole, and the backup the whole old file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "libpak/crc32.h"
#include "libpak/pak_format.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/replace.h"
#include "tests/support/audio_bytes.h"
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

// `replace 02 #1=new` with data that moves to the end,
// through every call failing in turn and a kill between any two calls.
class ReplaceSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    PakBuilder b;
    b.Add("a", pakxtest::PlainData(3000, 1)).Add("b", pakxtest::PlainData(2000, 2));
    b.Add(paktest::EntrySpec{"c", pakxtest::PlainData(1000, 3), std::nullopt, 0, std::nullopt});  // derived size
    old_ = b.Build();
    paktest::WriteFile(tmp_.File("02"), old_);
    paktest::WriteFile(tmp_.File("new"), pakxtest::PlainData(5000, 9));
    io_.unnamed = false;
  }
  int Run() {
    paktest::ScopedPakxIo installed(io_);
    ReplaceOptions o;
    o.archive = tmp_.File("02");
    o.pairs = {"#1=" + tmp_.File("new")};
    return RunReplace(o);
  }
  void Reset() {
    paktest::WriteFile(tmp_.File("02"), old_);
    fs::remove(tmp_.File("02.orig"));
    io_.ClearCalls();
    io_.err.clear();
    io_.out.clear();
  }
  void ExpectOldOrNew(const std::string& where) {
    const Bytes now = paktest::ReadFile(tmp_.File("02"));
    EXPECT_TRUE(now == old_ || now == new_) << where;
    if (fs::exists(tmp_.File("02.orig"))) {
      EXPECT_EQ(paktest::ReadFile(tmp_.File("02.orig")), old_) << where;
    }
  }

  paktest::TempDir tmp_;
  paktest::PakxFaultIo io_;
  Bytes old_, new_;
};

TEST_F(ReplaceSweep, EveryCallFailingInTurn) {
  ASSERT_EQ(Run(), 0) << io_.err;
  new_ = paktest::ReadFile(tmp_.File("02"));
  ASSERT_NE(new_, old_);
  ASSERT_GT(new_.size(), old_.size()) << "the new data was not appended";
  const std::vector<paktest::PakxCallRecord> clean = io_.calls();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i) + " fails");
    Reset();
    io_.SetFault(PakxFault::FailAt(i, EIO));
    const int code = Run();
    io_.SetFault({});
    ExpectOldOrNew("after the run");
    for (const std::string& n : pakxtest::FilesIn(tmp_.path())) EXPECT_NE(n[0], '.') << "temporary left: " << n;
    // The call that failed: the flush runs beside the read-back, so the
    // numbers of the calls around it differ from run to run.
    const PakxCall failed = i < io_.calls().size() ? io_.calls()[i].call : clean[i].call;
    const bool afterRename = failed == PakxCall::SyncDir;
    // Closing what was only read, or the folder once done; the early start
    // of the flush, a hint (the fsync follows); releasing the lock once
    // the new archive is in place.
    const bool harmless = (failed == PakxCall::Close || failed == PakxCall::CloseDir ||
                           failed == PakxCall::StartWriteback || failed == PakxCall::Unlock) &&
                          code == 0;
    if (afterRename || harmless) {
      EXPECT_EQ(paktest::ReadFile(tmp_.File("02")), new_);
    } else {
      EXPECT_NE(code, 0) << "a failed call went unnoticed: " << [&] {
        std::string calls;
        for (std::size_t k = i >= 3 ? i - 3 : 0; k < io_.calls().size() && k < i + 3; ++k)
          calls += std::to_string(k) + " " + paktest::PakxCallName(io_.calls()[k].call) + " h" +
                   std::to_string(io_.calls()[k].handle) + " @" + std::to_string(io_.calls()[k].offset) + "; ";
        return calls;
      }();
      EXPECT_EQ(paktest::ReadFile(tmp_.File("02")), old_);
      EXPECT_FALSE(fs::exists(tmp_.File("02.orig")));
      EXPECT_NE(io_.err.find("Input/output error"), std::string::npos) << io_.err;
    }
  }
}

TEST_F(ReplaceSweep, AKillBetweenAnyTwoCalls) {
  ASSERT_EQ(Run(), 0) << io_.err;
  new_ = paktest::ReadFile(tmp_.File("02"));
  Reset();
  std::size_t looks = 0;
  io_.hook = [&](PakxCall, std::size_t call, std::size_t*) {
    ++looks;
    ExpectOldOrNew("before call " + std::to_string(call));
    return -1;
  };
  ASSERT_EQ(Run(), 0) << io_.err;
  io_.hook = nullptr;
  EXPECT_GT(looks, 20u);
}

// The replacement changes after its checks and before it is copied, as
// another program writing it might (the hook runs when pakx creates the new
// archive): same size, other bytes. Before, the CRC-32 computed from the old
// bytes went into bytes 28-31 while `check` saw nothing wrong, and a file
// that had stopped being a WAV went in as a WAV entry's data.
TEST(ReplaceChangedFile, TheBytesCopiedAreTheBytesChecked) {
  const auto wav = [](uint32_t seed) {
    return paktest::Riff(paktest::Cat({paktest::Chunk("fmt ", paktest::Fmt(2, 22050, 16)),
                                       paktest::Chunk("data", paktest::Pattern(2000, seed))}));
  };
  struct Case {
    const char* name;
    bool crcs;  // every entry holds its CRC-32 in bytes 28-31
    Bytes entry, checked, copied;
  } cases[] = {
      {"CRC-32s kept true", true, pakxtest::PlainData(3000, 1), pakxtest::PlainData(2500, 5),
       pakxtest::PlainData(2500, 6)},
      {"a WAV file that became data", false, wav(1), wav(2), pakxtest::PlainData(wav(2).size(), 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearInterrupt();
    paktest::TempDir tmp;
    PakBuilder b;
    b.Add("a", c.entry).Add("b", pakxtest::PlainData(1000, 2));
    Bytes old = b.Build();
    if (c.crcs) {
      const Bytes data[] = {c.entry, pakxtest::PlainData(1000, 2)};
      for (uint64_t i = 0; i < 2; ++i) libpak::WriteU32LE(&old[libpak::SlotPosition(i) + libpak::kSpareOffset], Crc32(0, data[i]));
    }
    paktest::WriteFile(tmp.File("02"), old);
    paktest::WriteFile(tmp.File("new"), c.checked);
    paktest::PakxFaultIo io;
    io.beforeCreate = [&] { paktest::WriteFile(tmp.File("new"), c.copied); };
    int code = 0;
    {
      paktest::ScopedPakxIo installed(io);
      ReplaceOptions o;
      o.archive = tmp.File("02");
      o.pairs = {"#0=" + tmp.File("new")};
      code = RunReplace(o);
    }
    EXPECT_EQ(code, 1) << io.out;
    EXPECT_EQ(io.err, "pakx: '" + tmp.File("new") + "' changed while pakx read it; nothing was changed\n");
    EXPECT_EQ(paktest::ReadFile(tmp.File("02")), old);
    EXPECT_EQ(pakxtest::FilesIn(tmp.path()), (std::set<std::string>{"02", "new"}));
  }
}

// Where the new data goes, as a user sees it: the line replace prints, and
// the bytes of the archive it leaves. Every byte of the old archive but the
// replaced entry's two fields is kept.
TEST(ReplacePlacement, BytesOutsideTheReplacedEntryAreKept) {
  struct Row {
    const char* what;
    std::function<Bytes()> archive;
    uint32_t entry;
    std::string printed, after;  // in what replace prints, around the old size
  };
  const Row rows[] = {
      {"63 bytes after the last entry's data, its size derived",
       [] {
         PakBuilder b;
         b.Add("a.bin", pakxtest::PlainData(3000, 1)).Add("y.bin", pakxtest::PlainData(2000, 2));
         b.Add(paktest::EntrySpec{"z.bin", pakxtest::PlainData(1000, 3), std::nullopt, 0, std::nullopt});
         Bytes a = b.Build();
         const Bytes tail = pakxtest::PlainData(63, 4);
         a.insert(a.end(), tail.begin(), tail.end());
         return a;
       },
       2, "entry 2 'z.bin': appended: 5000 bytes at byte ",
       ", as it does not fit into its old 1000 bytes, and the 63 bytes after them up to the end of the file are "
       "kept\n"},
      {"an entry whose data lies at 0x70000000, far past the end",
       [] {
         PakBuilder b;
         b.Add("a.bin", pakxtest::PlainData(3000, 1));
         b.Add(paktest::EntrySpec{"far.bin", {}, std::nullopt, 4000, 0x70000000});
         b.Add("z.bin", pakxtest::PlainData(1000, 3));
         return b.Build();
       },
       0, "entry 0 'a.bin': appended: 5000 bytes at byte ", ", as it does not fit into its old 3000 bytes\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClearInterrupt();
    paktest::TempDir tmp;
    const Bytes old = row.archive();
    paktest::WriteFile(tmp.File("02"), old);
    paktest::WriteFile(tmp.File("new"), pakxtest::PlainData(5000, 9));
    paktest::PakxFaultIo io;
    int code = 0;
    {
      paktest::ScopedPakxIo installed(io);
      ReplaceOptions o;
      o.archive = tmp.File("02");
      o.pairs = {"#" + std::to_string(row.entry) + "=" + tmp.File("new")};
      code = RunReplace(o);
    }
    EXPECT_EQ(code, 0) << io.err;
    EXPECT_NE(io.out.find(row.printed + std::to_string(old.size()) + row.after), std::string::npos) << io.out;
    const Bytes now = paktest::ReadFile(tmp.File("02"));
    EXPECT_EQ(now.size(), old.size() + 5000);
    if (now.size() != old.size() + 5000) continue;
    EXPECT_EQ(Bytes(now.begin() + static_cast<std::ptrdiff_t>(old.size()), now.end()), pakxtest::PlainData(5000, 9));
    const uint64_t slot = libpak::SlotPosition(row.entry);
    for (std::size_t p = 0; p < old.size(); ++p) {
      const bool field = (p >= slot + libpak::kStoredSizeOffset && p < slot + libpak::kStoredSizeOffset + 4) ||
                         (p >= slot + libpak::kDataOffsetOffset && p < slot + libpak::kDataOffsetOffset + 4);
      if (!field && now[p] != old[p]) {
        ADD_FAILURE() << "byte " << p << " of the old archive changed";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace pakx
