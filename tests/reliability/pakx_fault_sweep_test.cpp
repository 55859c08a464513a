// Every file call of every pakx command, made to fail with an errno or to
// come back short, one at a time. The outcome must be the defined one:
// exit 3 with "cannot open|read '<archive>': <reason>" while the archive
// is opened and its directory read; later, exit 1 with a message, unless
// the failure is one pakx works around (EINTR, a kernel copy it replaces,
// closing what was only read); a transfer cut short but not to nothing is
// no failure at all. Whatever happens: the archive is unchanged, no
// temporary stays, a file under a final name is a whole entry, and a file
// that was there is replaced only with --overwrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/pakx_fault_io.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using paktest::OggData;
using paktest::PakxCall;
using paktest::PakxCallName;
using paktest::PakxCallRecord;
using paktest::PakxFault;
using paktest::PakxFaultIo;
using paktest::ScopedPakxIo;

const std::vector<Bytes>& EntryData() {
  static const std::vector<Bytes> data = {OggData(3000, 1), OggData(70000, 2), OggData(5, 3)};
  return data;
}

Bytes Archive() {
  paktest::PakBuilder b;
  for (std::size_t i = 0; i < EntryData().size(); ++i) b.Add("t" + std::to_string(i), EntryData()[i]);
  return b.Build();
}

enum class Command { List, ListLong, Check, Cat, Extract };

struct PakxCase {
  const char* name;
  Command command;
  pakx::Collision collision = pakx::Collision::Refuse;
  // Files in the output folder before the run; none: no folder.
  std::map<std::string, std::string> before = {};
  bool folder = false;
};

void PrintTo(const PakxCase& c, std::ostream* os) { *os << c.name; }

const PakxCase kCases[] = {
    {"List", Command::List},
    {"ListLong", Command::ListLong},
    {"Check", Command::Check},
    {"Cat", Command::Cat},
    {"ExtractNewFolder", Command::Extract},
    {"ExtractBesideOtherFiles", Command::Extract, pakx::Collision::Refuse, {{"notes.txt", "mine"}}, true},
    {"ExtractRefusingCollision", Command::Extract, pakx::Collision::Refuse, {{"t1.ogg", "keep"}}, true},
    {"ExtractSkippingExisting", Command::Extract, pakx::Collision::SkipExisting, {{"t1.ogg", "keep"}}, true},
    {"ExtractOverwriting", Command::Extract, pakx::Collision::Overwrite, {{"t1.ogg", "old"}}, true},
    {"ExtractRenaming", Command::Extract, pakx::Collision::Rename, {{"t1.ogg", "keep"}}, true},
};

struct Errno {
  int err;
  const char* text;
};
const Errno kEio{EIO, "Input/output error"}, kEacces{EACCES, "Permission denied"},
    kEnoent{ENOENT, "No such file or directory"}, kEnospc{ENOSPC, "No space left on device"},
    kEintr{EINTR, "Interrupted system call"}, kExdev{EXDEV, "Invalid cross-device link"},
    kEopnotsupp{EOPNOTSUPP, "Operation not supported"}, kEperm{EPERM, "Operation not permitted"},
    kEexist{EEXIST, "File exists"}, kEnomem{ENOMEM, "Cannot allocate memory"},
    kEnodev{ENODEV, "No such device"}, kEinval{EINVAL, "Invalid argument"};

std::vector<Errno> ErrorsFor(PakxCall call) {
  switch (call) {
    case PakxCall::OpenRead: return {kEnoent, kEacces, kEio};
    case PakxCall::Stat: return {kEio};
    case PakxCall::ReadAt: return {kEio, kEintr};
    case PakxCall::Write: return {kEnospc, kEio, kEintr};
    case PakxCall::CopyRange:
    case PakxCall::SendFile: return {kEio, kEnospc, kEintr, kExdev};
    case PakxCall::Close: return {kEio};
    case PakxCall::MakeDir:
    case PakxCall::RemoveDir:
    case PakxCall::OpenDir: return {kEacces};
    case PakxCall::CloseDir:
    case PakxCall::StatAt:
    case PakxCall::UnlinkAt: return {kEio};
    case PakxCall::CreateAt: return {kEacces, kEnospc};
    case PakxCall::RenameAt: return {kEacces};
    // Not supported here: a named temporary instead.
    case PakxCall::CreateUnnamedAt: return {kEacces, kEnospc, kEopnotsupp};
    // EEXIST: the name appeared while the entry was written.
    case PakxCall::LinkAt: return {kEacces, kEnospc, kEperm, kEexist};
    // Not mappable: the kernel's copies instead.
    case PakxCall::MapRead: return {kEnomem, kEnodev, kEacces};
    case PakxCall::Unmap: return {kEinval};
    // EINVAL or EPERM: this file system cannot move that way; the next way.
    // EEXIST: the name appeared while the entry was written.
    case PakxCall::RenameNoReplaceAt: return {kEacces, kEinval, kEexist};
    case PakxCall::HardLinkAt: return {kEacces, kEperm, kEexist};
    case PakxCall::Sync: return {kEio, kEnospc};
    case PakxCall::SyncDir:
    case PakxCall::Stamp:
    case PakxCall::ListDir:
    case PakxCall::InUse: return {kEio};
  }
  return {};
}

bool IsTransfer(PakxCall c) {
  return c == PakxCall::ReadAt || c == PakxCall::Write || c == PakxCall::CopyRange || c == PakxCall::SendFile;
}

struct PakxRun {
  int exit = -1;
  std::string out, err;
  std::vector<PakxCallRecord> calls;
};

struct Totals {
  std::size_t calls = 0, runs = 0;
};
Totals grandTotal;

class PakxSweepTotals : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "[ sweep    ] pakx in total: " << grandTotal.calls << " calls swept, " << grandTotal.runs
              << " fault runs\n";
  }
};
const auto* const kTotals = ::testing::AddGlobalTestEnvironment(new PakxSweepTotals);

class PakxFaultSweep : public ::testing::TestWithParam<PakxCase> {
 protected:
  void SetUp() override {
    pakx::ClearInterrupt();
    paktest::WriteFile(archive, archiveBytes);
  }

  // A fresh output folder as the case wants it, then the command under `fault`.
  PakxRun Execute(PakxFault fault) {
    const PakxCase& c = GetParam();
    std::error_code ec;
    fs::remove_all(outDir, ec);
    if (c.folder) fs::create_directories(outDir);
    for (const auto& [name, text] : c.before) paktest::WriteFile(outDir + "/" + name, Bytes(text.begin(), text.end()));

    PakxFaultIo io(fault);
    PakxRun r;
    {
      ScopedPakxIo installed(io);
      switch (c.command) {
        case Command::List:
        case Command::ListLong: {
          pakx::ListOptions o;
          o.archive = archive;
          o.withFormat = c.command == Command::ListLong;
          r.exit = pakx::RunList(o);
          break;
        }
        case Command::Check: r.exit = pakx::RunCheck(archive, pakx::CodePage::Windows1252); break;
        case Command::Cat: r.exit = pakx::RunCat(archive, "#1", pakx::CodePage::Windows1252); break;
        case Command::Extract: {
          pakx::ExtractOptions o;
          o.archive = archive;
          o.outDir = outDir;
          o.collision = c.collision;
          o.quiet = true;
          r.exit = pakx::RunExtract(o);
          break;
        }
      }
    }
    r.out = io.out;
    r.err = io.err;
    r.calls = io.calls();
    return r;
  }

  // What the folder must hold whatever happened; returns the final files.
  std::map<std::string, Bytes> CheckFolder(const PakxRun& r) {
    const PakxCase& c = GetParam();
    std::map<std::string, Bytes> files;
    if (!fs::exists(outDir)) return files;
    std::set<Bytes> whole(EntryData().begin(), EntryData().end());
    for (const auto& f : fs::directory_iterator(outDir)) {
      const std::string name = f.path().filename().string();
      EXPECT_NE(name[0], '.') << "temporary left: " << name;
      const Bytes bytes = paktest::ReadFile(f.path().string());
      files[name] = bytes;
      const auto was = c.before.find(name);
      if (was != c.before.end() && Bytes(was->second.begin(), was->second.end()) == bytes) continue;
      EXPECT_TRUE(whole.count(bytes)) << name << " is not a whole entry (" << bytes.size() << " bytes)";
      if (was != c.before.end()) {
        EXPECT_EQ(c.collision, pakx::Collision::Overwrite) << name << " was there and got replaced";
      }
    }
    for (const auto& [name, text] : c.before) {
      if (c.collision != pakx::Collision::Overwrite) {
        EXPECT_TRUE(files.count(name)) << name << " was removed";
      }
    }
    (void)r;
    return files;
  }

  paktest::TempDir dir;
  const std::string archive = dir.File("02");
  const std::string outDir = dir.File("out");
  const Bytes archiveBytes = Archive();
};

TEST_P(PakxFaultSweep, EveryCallFailingOrShortEndsAsDefined) {
  const PakxCase& c = GetParam();
  const PakxRun clean = Execute({});
  const auto cleanFiles = CheckFolder(clean);
  ASSERT_TRUE(clean.exit == 0 || clean.exit == 1) << clean.err;
  ASSERT_FALSE(clean.calls.empty());
#ifdef __linux__
  if (c.command == Command::Extract && clean.exit == 0) {
    // New entry names go through unnamed files, so those calls get swept.
    const auto linked = std::count_if(clean.calls.begin(), clean.calls.end(),
                                      [](const PakxCallRecord& k) { return k.call == PakxCall::LinkAt; });
    EXPECT_GT(linked, 0) << "no unnamed file was linked in";
  }
  {
    // Entry 1 is large and not page-aligned: copied from mapped windows.
    const auto mapped = std::count_if(clean.calls.begin(), clean.calls.end(),
                                      [](const PakxCallRecord& k) { return k.call == PakxCall::MapRead; });
    bool copiedOne = c.command == Command::Cat;
    for (const auto& [name, bytes] : cleanFiles) copiedOne = copiedOne || bytes == EntryData()[1];
    if (copiedOne) {
      EXPECT_GT(mapped, 0) << "nothing was mapped";
    }
  }
#endif

  // Opening the archive and reading its directory: the open, the stat and
  // the reads from byte 0.
  // (A later stat is the copy's look at the size before mapping.)
  std::size_t archivePhase = 0;
  while (archivePhase < clean.calls.size()) {
    const PakxCallRecord& k = clean.calls[archivePhase];
    const bool read = archivePhase > 0 && clean.calls[archivePhase - 1].call == PakxCall::ReadAt;
    const bool opening = k.call == PakxCall::OpenRead || (k.call == PakxCall::Stat && !read) ||
                         (k.call == PakxCall::ReadAt && k.offset == 0);
    if (!opening) break;
    ++archivePhase;
  }
  std::set<pakx::io::Handle> readHandles;
  for (const auto& k : clean.calls) if (k.call == PakxCall::Stat) readHandles.insert(k.handle);
  std::set<uint64_t> entryStarts;
  {
    paktest::PakBuilder b;
    for (std::size_t i = 0; i < EntryData().size(); ++i) b.Add("t" + std::to_string(i), EntryData()[i]);
    for (std::size_t i = 0; i < EntryData().size(); ++i) entryStarts.insert(static_cast<uint64_t>(b.DataOffsetOf(i)));
  }

  std::vector<std::size_t> statAtsBefore(clean.calls.size());
  for (std::size_t i = 0, n = 0; i < clean.calls.size(); ++i) {
    statAtsBefore[i] = n;
    if (clean.calls[i].call == PakxCall::StatAt) ++n;
  }

  Totals t;
  t.calls = clean.calls.size();
  for (std::size_t i = 0; i < clean.calls.size(); ++i) {
    const PakxCallRecord& k = clean.calls[i];
    std::vector<PakxFault> faults;
    std::vector<Errno> reasons;
    for (const Errno& e : ErrorsFor(k.call)) {
      faults.push_back(PakxFault::FailAt(i, e.err));
      reasons.push_back(e);
    }
    if (IsTransfer(k.call) && k.done > 0) {
      for (std::size_t moved : std::set<std::size_t>{0, k.done / 2, k.done - 1}) {
        faults.push_back(PakxFault::ShortAt(i, moved));
        reasons.push_back({0, ""});
      }
    }
    for (std::size_t f = 0; f < faults.size(); ++f) {
      const PakxFault& fault = faults[f];
      SCOPED_TRACE("call " + std::to_string(i) + " " + PakxCallName(k.call) +
                   (fault.kind == PakxFault::Kind::Fail ? " fails with " + std::string(reasons[f].text)
                                                        : " moves " + std::to_string(fault.moved)));
      ++t.runs;
      const PakxRun r = Execute(fault);
      const auto files = CheckFolder(r);
      EXPECT_EQ(paktest::ReadFile(archive), archiveBytes) << "the archive changed";
      EXPECT_LT(r.calls.size(), clean.calls.size() * 4 + 16) << "far more calls than without the fault";

      // Which outcome is defined for this fault.
      enum { Same, Partial, BadArchive, Zero } expect;
      const bool fail = fault.kind == PakxFault::Kind::Fail;
      const bool retried = fail && fault.err == EINTR && IsTransfer(k.call);
      const bool kernelCopyReplaced = fail && fault.err == EXDEV && entryStarts.count(k.offset);
      // --rename takes a name it cannot check as taken and tries the next.
      const bool renameProbe = k.call == PakxCall::StatAt && statAtsBefore[i] >= EntryData().size();
      const bool closingWhatWasRead = fail && k.call == PakxCall::Close && readHandles.count(k.handle);
      // Unnamed files refused by the file system: the entry goes through a
      // named temporary instead.
      const bool unnamedRefused = fail && ((k.call == PakxCall::CreateUnnamedAt && fault.err == EOPNOTSUPP) ||
                                           (k.call == PakxCall::LinkAt && fault.err == EPERM));
      // A name that appeared meanwhile is replaced only with --overwrite.
      const bool appeared = fail && fault.err == EEXIST &&
                            (k.call == PakxCall::LinkAt || k.call == PakxCall::RenameNoReplaceAt ||
                             k.call == PakxCall::HardLinkAt);
      const bool moveRefused = fail && ((k.call == PakxCall::RenameNoReplaceAt && fault.err == EINVAL) ||
                                        (k.call == PakxCall::HardLinkAt && fault.err == EPERM));
      const bool mapRefused = fail && (k.call == PakxCall::MapRead || k.call == PakxCall::Unmap);
      if (retried || (!fail && fault.moved > 0) || unnamedRefused || mapRefused || moveRefused ||
          (appeared && c.collision == pakx::Collision::Overwrite)) {
        expect = Same;
      } else if (i < archivePhase) {
        expect = BadArchive;
      } else if (kernelCopyReplaced) {
        expect = Same;
      } else if (closingWhatWasRead || k.call == PakxCall::CloseDir || renameProbe ||
                 (appeared && c.collision == pakx::Collision::SkipExisting)) {
        expect = Zero;  // nothing written is at stake
      } else if (!fail && k.call != PakxCall::Write) {
        expect = Zero;  // a read or kernel copy of nothing: the end, or the next method
      } else {
        expect = Partial;
      }
      switch (expect) {
        case Same:
          EXPECT_EQ(r.exit, clean.exit) << r.err;
          EXPECT_EQ(r.out, clean.out);
          EXPECT_EQ(files, cleanFiles);
          break;
        case BadArchive:
          EXPECT_EQ(r.exit, 3) << r.err;
          if (fail) {
            const std::string verb = k.call == PakxCall::OpenRead ? "open" : "read";
            EXPECT_EQ(r.err, "pakx: cannot " + verb + " '" + archive + "': " + reasons[f].text + "\n");
          }
          EXPECT_FALSE(fs::exists(outDir) && !c.folder) << "an output folder was made";
          break;
        case Zero:
          // The file looks shorter than its size said: an entry may end
          // early or be named without its type's extension; the folder
          // rules above still hold.
          EXPECT_TRUE(r.exit == 0 || r.exit == 1) << r.exit << " " << r.err;
          break;
        case Partial:
          EXPECT_EQ(r.exit, 1) << r.err;
          EXPECT_NE(r.err.find(fail ? reasons[f].text : "Input/output error"), std::string::npos) << r.err;
          break;
      }
      // Every line on standard error is pakx's own.
      for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
        EXPECT_EQ(r.err.compare(at, 6, "pakx: "), 0) << r.err;
        if (r.err.find('\n', at) == std::string::npos) break;
      }
      if (c.command == Command::Cat && r.exit == 0) {
        EXPECT_EQ(r.out, std::string(EntryData()[1].begin(), EntryData()[1].end()));
      }
    }
  }
  grandTotal.calls += t.calls;
  grandTotal.runs += t.runs;
  RecordProperty("calls_swept", static_cast<int>(t.calls));
  RecordProperty("fault_runs", static_cast<int>(t.runs));
  std::cout << "[ sweep    ] pakx " << c.name << ": " << t.calls << " calls, " << t.runs << " fault runs\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, PakxFaultSweep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reltest
