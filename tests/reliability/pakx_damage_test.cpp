// pakx over a valid archive cut at every position and with every header
// and directory bit flipped, in-process through pakx_lib, and a handful of
// the same as a process. check says 3 exactly when no header is left to
// read or the signature is gone, else 1 for every cut archive; nothing
// crashes, the archive is never written, and extract leaves whole entries
// under final names and no temporaries.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "tests/support/damage.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/pakx_fault_io.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using paktest::OggData;
using paktest::PakxFaultIo;
using paktest::ScopedPakxIo;

constexpr std::size_t kEntries = 3;
constexpr std::size_t kSlotAfterEnd = 32 + 64 * (kEntries + 1);

Bytes Archive() {
  paktest::EntrySpec derived;
  derived.name = "theme";
  derived.data = OggData(1100, 2);
  derived.storedSize = 0;
  return paktest::PakBuilder().Add("intro", OggData(40, 1)).Add(derived).Add("end", OggData(7, 3)).Build();
}

int32_t I32At(const Bytes& a, std::size_t at) {
  return static_cast<int32_t>(uint32_t{a[at]} | uint32_t{a[at + 1]} << 8 | uint32_t{a[at + 2]} << 16 |
                              uint32_t{a[at + 3]} << 24);
}

// The data of every slot the directory of `a` names that lies in the file:
// what a file extract writes may hold.
std::set<Bytes> WholeEntries(const Bytes& a) {
  std::set<Bytes> whole;
  if (a.size() < 8) return whole;
  const int64_t count = I32At(a, 4);
  for (int64_t k = 0; k < count && 32 + 64 * k + 36 <= static_cast<int64_t>(a.size()); ++k) {
    const auto slot = static_cast<std::size_t>(32 + 64 * k);
    const int64_t offset = I32At(a, slot + 32);
    int64_t size = I32At(a, slot + 24);
    if (size == 0) {
      if (slot + 64 + 36 > a.size()) continue;
      size = static_cast<int32_t>(static_cast<uint32_t>(I32At(a, slot + 96)) - static_cast<uint32_t>(offset));
    }
    if (offset >= 0 && size >= 0 && offset + size <= static_cast<int64_t>(a.size())) {
      whole.insert(Bytes(a.begin() + offset, a.begin() + offset + size));
    }
  }
  return whole;
}

class PakxDamage : public ::testing::Test {
 protected:
  void SetUp() override { pakx::ClearInterrupt(); }

  struct Codes {
    int list, check, extract;
  };

  Codes RunAll(const Bytes& variant) {
    paktest::WriteFile(archive, variant);
    std::error_code ec;
    fs::remove_all(outDir, ec);
    Codes codes{};
    PakxFaultIo io;
    {
      ScopedPakxIo installed(io);
      pakx::ListOptions l;
      l.archive = archive;
      l.withFormat = true;
      codes.list = pakx::RunList(l);
      codes.check = pakx::RunCheck(archive, libpak::CodePage::Windows1252);
      pakx::ExtractOptions x;
      x.archive = archive;
      x.outDir = outDir;
      x.quiet = true;
      codes.extract = pakx::RunExtract(x);
    }
    EXPECT_EQ(paktest::ReadFile(archive), variant) << "the archive changed";
    EXPECT_LT(io.calls().size(), 200u);
    const std::set<Bytes> whole = WholeEntries(variant);
    if (fs::exists(outDir)) {
      for (const auto& f : fs::directory_iterator(outDir)) {
        const std::string name = f.path().filename().string();
        EXPECT_NE(name[0], '.') << "temporary left: " << name;
        EXPECT_TRUE(whole.count(paktest::ReadFile(f.path().string()))) << name << " is not a whole entry";
      }
    }
    for (int code : {codes.list, codes.check, codes.extract}) {
      EXPECT_TRUE(code == 0 || code == 1 || code == 3) << code << "\n" << io.err;
    }
    // Findings go to standard output, errors to standard error.
    if (codes.check != 0) {
      EXPECT_FALSE(io.out.empty() && io.err.empty()) << "exit " << codes.check << " without a word";
    }
    if (!io.err.empty()) {
      EXPECT_EQ(io.err.compare(0, 6, "pakx: "), 0) << io.err;
    }
    // Every command sees the same archive the same way.
    EXPECT_EQ(codes.list == 3, codes.check == 3);
    EXPECT_EQ(codes.extract == 3, codes.check == 3);
    return codes;
  }

  paktest::TempDir dir;
  const std::string archive = dir.File("02");
  const std::string outDir = dir.File("out");
  const Bytes whole = Archive();
};

TEST_F(PakxDamage, ArchiveCutAtEveryPosition) {
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Codes codes = RunAll(paktest::Cut(whole, cut));
    // The last entry's data end the file: every cut leaves it outside.
    EXPECT_EQ(codes.check, cut < 8 ? 3 : cut < whole.size() ? 1 : 0);
  }
  RecordProperty("cut_positions", static_cast<int>(whole.size() + 1));
  std::cout << "[ sweep    ] pakx: " << whole.size() + 1 << " cut positions (0.." << whole.size()
            << "), list --long, check and extract each\n";
}

TEST_F(PakxDamage, EveryHeaderAndDirectoryBitFlipped) {
  const std::size_t flips =
      paktest::ForEachBitFlip(whole, kSlotAfterEnd, [&](std::size_t at, int bit, const Bytes& variant) {
        SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
        const Codes codes = RunAll(variant);
        EXPECT_EQ(codes.check == 3, at < 4) << "only a changed signature makes it no pak file";
      });
  RecordProperty("bit_flips", static_cast<int>(flips));
  std::cout << "[ sweep    ] pakx: " << flips << " bit flips (bytes 0.." << kSlotAfterEnd - 1
            << "), list --long, check and extract each\n";
}

// A handful of the cuts through the program itself.
TEST_F(PakxDamage, CutArchivesThroughTheProgram) {
  for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{100},
                                std::size_t{32 + 64 * kEntries - 1}, whole.size() - 1, whole.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    paktest::WriteFile(archive, paktest::Cut(whole, cut));
    const int expected = cut < 8 ? 3 : cut < whole.size() ? 1 : 0;
    for (const std::string& command : {std::string("check"), std::string("extract -q -o '") + outDir + "'"}) {
      const std::string line = "'" PAKX_EXE "' " + command + " '" + archive + "' >'" + dir.File("out.txt") +
                               "' 2>'" + dir.File("err") + "'";
      const int status = std::system(line.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << command << " did not exit normally";
      if (command == "check") {
        EXPECT_EQ(WEXITSTATUS(status), expected);
      } else {
        EXPECT_EQ(WEXITSTATUS(status) == 3, expected == 3);
      }
      const Bytes err = paktest::ReadFile(dir.File("err"));
      if (WEXITSTATUS(status) != 0) {
        EXPECT_FALSE(err.empty() && paktest::ReadFile(dir.File("out.txt")).empty()) << command;
      }
      if (!err.empty()) {
        EXPECT_EQ(std::string(err.begin(), err.begin() + std::min<std::size_t>(6, err.size())), "pakx: ");
      }
      EXPECT_EQ(paktest::ReadFile(archive), paktest::Cut(whole, cut));
    }
  }
}

}  // namespace
}  // namespace reltest
