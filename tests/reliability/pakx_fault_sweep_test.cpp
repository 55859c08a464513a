// Every file call of pakx's list (plain and --long), check, cat and
// extract (each collision policy), made to fail with an errno or to come
// back short, one at a time, on a file system with every capability
// pakx uses and on one with none of them. Which outcome is defined for a
// fault is a table of rules (kRules), each naming the faults it covers by
// what the call is, never by where it comes in the run: exit 3 with
// "cannot open|read '<archive>': <reason>" while the archive is opened and
// its directory read; later, exit 1 with a message, unless the failure is
// one pakx works around (EINTR, a kernel copy it replaces, closing what was
// only read); a transfer cut short but not to nothing is no failure at
// all. Whatever happens: the archive is unchanged, no temporary stays, a
// file under a final name is a whole entry, a file that was there is
// replaced only with --overwrite, and a run that does not end with 0 says
// why. replace has a sweep of its own (tests/pakx/replace_test.cpp,
// ReplaceSweep); soundtrack is not swept: its files are tagged copies, not
// whole entries, which this sweep's checks of the folder rest on.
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

// What the file system offers pakx (PakxFaultIo's switches).
struct FileSystem {
  const char* name;
  bool unnamed, mapped, noReplace, hardLinks;
};
// Unnamed files, mapped views, renames without replacing, hard links.
constexpr FileSystem kEveryWay{"", true, true, true, true};
// None of them: named temporaries, plain renames after a look, copies
// without mapped views; what every platform has.
constexpr FileSystem kFallback{"OnAPlainFileSystem", false, false, false, false};

struct PakxCase {
  const char* name;
  FileSystem fs;
  Command command;
  libpak::Collision collision = libpak::Collision::Refuse;
  // Files in the output folder before the run; none: no folder.
  std::map<std::string, std::string> before = {};
  bool folder = false;
};

void PrintTo(const PakxCase& c, std::ostream* os) { *os << c.name << c.fs.name; }

const PakxCase kCases[] = {
    {"List", kEveryWay, Command::List},
    {"ListLong", kEveryWay, Command::ListLong},
    {"Check", kEveryWay, Command::Check},
    {"Cat", kEveryWay, Command::Cat},
    {"ExtractNewFolder", kEveryWay, Command::Extract},
    {"ExtractBesideOtherFiles", kEveryWay, Command::Extract, libpak::Collision::Refuse, {{"notes.txt", "mine"}}, true},
    {"ExtractRefusingCollision", kEveryWay, Command::Extract, libpak::Collision::Refuse, {{"t1.ogg", "keep"}}, true},
    {"ExtractSkippingExisting", kEveryWay, Command::Extract, libpak::Collision::SkipExisting, {{"t1.ogg", "keep"}},
     true},
    {"ExtractOverwriting", kEveryWay, Command::Extract, libpak::Collision::Overwrite, {{"t1.ogg", "old"}}, true},
    {"ExtractRenaming", kEveryWay, Command::Extract, libpak::Collision::Rename, {{"t1.ogg", "keep"}}, true},
    // The commands whose calls depend on the file system.
    {"ListLong", kFallback, Command::ListLong},
    {"Cat", kFallback, Command::Cat},
    {"ExtractNewFolder", kFallback, Command::Extract},
    {"ExtractBesideOtherFiles", kFallback, Command::Extract, libpak::Collision::Refuse, {{"notes.txt", "mine"}}, true},
    {"ExtractSkippingExisting", kFallback, Command::Extract, libpak::Collision::SkipExisting, {{"t1.ogg", "keep"}},
     true},
    {"ExtractOverwriting", kFallback, Command::Extract, libpak::Collision::Overwrite, {{"t1.ogg", "old"}}, true},
    {"ExtractRenaming", kFallback, Command::Extract, libpak::Collision::Rename, {{"t1.ogg", "keep"}}, true},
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

std::vector<Errno> ErrorsOf(PakxCall call);

// The errors a call is made to fail with: its own, and EIO, which any call
// may return.
std::vector<Errno> ErrorsFor(PakxCall call) {
  std::vector<Errno> errors = ErrorsOf(call);
  if (std::none_of(errors.begin(), errors.end(), [](const Errno& e) { return e.err == EIO; }))
    errors.push_back(kEio);
  return errors;
}

std::vector<Errno> ErrorsOf(PakxCall call) {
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
    case PakxCall::CreateScratchAt: return {kEacces, kEnospc};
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
    case PakxCall::StampAt:
    case PakxCall::ListDir:
    case PakxCall::InUse:
    case PakxCall::StartWriteback:
    case PakxCall::Lock:
    case PakxCall::Unlock:
    case PakxCall::OpenReadAt:
    case PakxCall::KeepOwnerAndMode:
    case PakxCall::LinkTarget:
    case PakxCall::TypeOf: return {kEio};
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
    io.unnamed = c.fs.unnamed;
    io.mapped = c.fs.mapped;
    io.noReplace = c.fs.noReplace;
    io.hardLinks = c.fs.hardLinks;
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
        case Command::Check: r.exit = pakx::RunCheck(archive, libpak::CodePage::Windows1252); break;
        case Command::Cat: r.exit = pakx::RunCat(archive, "#1", libpak::CodePage::Windows1252); break;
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
        EXPECT_EQ(c.collision, libpak::Collision::Overwrite) << name << " was there and got replaced";
      }
    }
    for (const auto& [name, text] : c.before) {
      if (c.collision != libpak::Collision::Overwrite) {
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

// ---- which outcome a fault has ---------------------------------------------

enum class Outcome {
  Same,        // exit code, standard output and files as without the fault
  BadArchive,  // exit 3, "cannot open|read '<archive>': <reason>", no folder made
  AnyEnd,      // exit 0 or 1; only the rules that hold for every run
  Partial,     // exit 1, and the reason is said
};

// One fault, and what the call it hits is, from the run without it.
struct Fault {
  const PakxCase& c;
  const PakxCallRecord& k;  // the call, as made without the fault
  const PakxFault& fault;
  const Errno& reason;      // Fail: the error
  bool opensArchive;        // the archive's open, its first look at the size, the directory read
  bool onReadFile;          // k.handle is a file pakx only reads
  bool atEntryStart;        // k.offset is where an entry's data begins

  bool Is(PakxCall call) const { return k.call == call; }
  bool Fails(int err) const { return fault.kind == PakxFault::Kind::Fail && fault.err == err; }
  bool Fails() const { return fault.kind == PakxFault::Kind::Fail; }
};

// A name --rename makes: "<stem>_<n>" before the extension.
bool NumberedName(const std::string& name) {
  const std::size_t dot = name.find('.'), end = dot == std::string::npos ? name.size() : dot;
  std::size_t digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  return digits < end && digits > 1 && name[digits - 1] == '_';
}

struct Rule {
  const char* name;
  bool (*when)(const Fault&);
  Outcome expect;
  const char* why;
};

// The first rule whose condition holds decides the outcome.
const Rule kRules[] = {
    {"interrupted transfer", [](const Fault& f) { return f.Fails(EINTR) && IsTransfer(f.k.call); }, Outcome::Same,
     "a transfer that EINTR interrupts is made again"},
    {"short transfer", [](const Fault& f) { return !f.Fails() && f.fault.moved > 0; }, Outcome::Same,
     "a transfer that moves less goes on from where it stopped"},
    {"unnamed file refused",
     [](const Fault& f) {
       return (f.Is(PakxCall::CreateUnnamedAt) && f.Fails(EOPNOTSUPP)) || (f.Is(PakxCall::LinkAt) && f.Fails(EPERM));
     },
     Outcome::Same, "the file system has no unnamed files after all: the entry goes through a named temporary"},
    {"mapped view refused", [](const Fault& f) { return f.Fails() && (f.Is(PakxCall::MapRead) || f.Is(PakxCall::Unmap)); },
     Outcome::Same, "the data is copied without a mapped view"},
    {"move refused",
     [](const Fault& f) {
       return (f.Is(PakxCall::RenameNoReplaceAt) && f.Fails(EINVAL)) || (f.Is(PakxCall::HardLinkAt) && f.Fails(EPERM));
     },
     Outcome::Same, "the file system cannot name a file that way: the next way"},
    {"name appeared, overwriting",
     [](const Fault& f) {
       return f.Fails(EEXIST) && f.c.collision == libpak::Collision::Overwrite &&
              (f.Is(PakxCall::LinkAt) || f.Is(PakxCall::RenameNoReplaceAt) || f.Is(PakxCall::HardLinkAt));
     },
     Outcome::Same, "--overwrite replaces a name that appeared while the entry was written"},
    {"opening the archive", [](const Fault& f) { return f.opensArchive; }, Outcome::BadArchive,
     "without its directory there is nothing to work on"},
    {"kernel copy refused", [](const Fault& f) { return f.Fails(EXDEV) && f.atEntryStart; }, Outcome::Same,
     "a copy the kernel cannot make at an entry's start is made another way"},
    {"closing what was read", [](const Fault& f) { return f.Fails() && f.Is(PakxCall::Close) && f.onReadFile; },
     Outcome::AnyEnd, "nothing written is at stake"},
    {"closing the folder", [](const Fault& f) { return f.Is(PakxCall::CloseDir); }, Outcome::AnyEnd,
     "nothing written is at stake"},
    {"--rename's look at a numbered name",
     [](const Fault& f) {
       return f.c.collision == libpak::Collision::Rename && f.Is(PakxCall::StatAt) && NumberedName(f.k.name);
     },
     Outcome::AnyEnd, "a name it cannot check as free, --rename passes over for the next"},
    {"name appeared, skipping existing",
     [](const Fault& f) {
       return f.Fails(EEXIST) && f.c.collision == libpak::Collision::SkipExisting &&
              (f.Is(PakxCall::LinkAt) || f.Is(PakxCall::RenameNoReplaceAt) || f.Is(PakxCall::HardLinkAt));
     },
     Outcome::AnyEnd, "--skip-existing keeps a name that appeared meanwhile"},
    {"transfer of nothing", [](const Fault& f) { return !f.Fails() && !f.Is(PakxCall::Write); }, Outcome::AnyEnd,
     "a read or kernel copy of nothing looks like the end of the data, or sends pakx to the next way of copying"},
    {"any other failure", [](const Fault&) { return true; }, Outcome::Partial,
     "what failed is not done, and pakx says why"},
};

const Rule& RuleFor(const Fault& f) {
  for (const Rule& r : kRules)
    if (r.when(f)) return r;
  return kRules[std::size(kRules) - 1];
}

TEST_P(PakxFaultSweep, EveryCallFailingOrShortEndsAsDefined) {
  const PakxCase& c = GetParam();
  const PakxRun clean = Execute({});
  const auto cleanFiles = CheckFolder(clean);
  ASSERT_TRUE(clean.exit == 0 || clean.exit == 1) << clean.err;
  ASSERT_FALSE(clean.calls.empty());
#ifdef __linux__
  if (c.fs.unnamed && c.command == Command::Extract && clean.exit == 0) {
    // New entry names go through unnamed files, so those calls get swept.
    const auto linked = std::count_if(clean.calls.begin(), clean.calls.end(),
                                      [](const PakxCallRecord& k) { return k.call == PakxCall::LinkAt; });
    EXPECT_GT(linked, 0) << "no unnamed file was linked in";
  }
  if (c.fs.mapped) {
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
  if (!c.fs.unnamed && c.command == Command::Extract && clean.exit == 0) {
    const auto temporaries = std::count_if(clean.calls.begin(), clean.calls.end(), [](const PakxCallRecord& k) {
      return k.call == PakxCall::CreateAt && k.name.rfind(".pakx-", 0) == 0;
    });
    EXPECT_GT(temporaries, 0) << "no named temporary was made";
  }

  // What each call is: the files only read (they were looked at), where
  // the entries' data begin, and which look at a file's size is its first
  // (the open's; a later one is the copy's, before mapping).
  std::set<pakx::io::Handle> readHandles;
  for (const auto& k : clean.calls) if (k.call == PakxCall::Stat) readHandles.insert(k.handle);
  std::set<uint64_t> entryStarts;
  {
    paktest::PakBuilder b;
    for (std::size_t i = 0; i < EntryData().size(); ++i) b.Add("t" + std::to_string(i), EntryData()[i]);
    for (std::size_t i = 0; i < EntryData().size(); ++i) entryStarts.insert(static_cast<uint64_t>(b.DataOffsetOf(i)));
  }
  std::vector<bool> firstStat(clean.calls.size(), false);
  {
    std::set<pakx::io::Handle> looked;
    for (std::size_t i = 0; i < clean.calls.size(); ++i)
      if (clean.calls[i].call == PakxCall::Stat) firstStat[i] = looked.insert(clean.calls[i].handle).second;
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
      const Fault at{c,
                     k,
                     fault,
                     reasons[f],
                     k.call == PakxCall::OpenRead || firstStat[i] || (k.call == PakxCall::ReadAt && k.offset == 0),
                     readHandles.count(k.handle) > 0,
                     entryStarts.count(k.offset) > 0};
      const Rule& rule = RuleFor(at);
      SCOPED_TRACE("call " + std::to_string(i) + " " + PakxCallName(k.call) + (k.name.empty() ? "" : " " + k.name) +
                   (fault.kind == PakxFault::Kind::Fail ? " fails with " + std::string(reasons[f].text)
                                                        : " moves " + std::to_string(fault.moved)) +
                   ": " + rule.name + " (" + rule.why + ")");
      ++t.runs;
      const PakxRun r = Execute(fault);
      const auto files = CheckFolder(r);
      EXPECT_EQ(paktest::ReadFile(archive), archiveBytes) << "the archive changed";
      EXPECT_LT(r.calls.size(), clean.calls.size() * 4 + 16) << "far more calls than without the fault";
      if (r.exit != 0) {
        EXPECT_NE(r.err, "") << "failed silently";
      }
      switch (rule.expect) {
        case Outcome::Same:
          EXPECT_EQ(r.exit, clean.exit) << r.err;
          EXPECT_EQ(r.out, clean.out);
          EXPECT_EQ(files, cleanFiles);
          break;
        case Outcome::BadArchive:
          EXPECT_EQ(r.exit, 3) << r.err;
          if (at.Fails()) {
            const std::string verb = k.call == PakxCall::OpenRead ? "open" : "read";
            EXPECT_EQ(r.err, "pakx: cannot " + verb + " '" + archive + "': " + reasons[f].text + "\n");
          }
          EXPECT_FALSE(fs::exists(outDir) && !c.folder) << "an output folder was made";
          break;
        case Outcome::AnyEnd:
          // The file looks shorter than its size said: an entry may end
          // early or be named without its type's extension; the folder
          // rules above still hold.
          EXPECT_TRUE(r.exit == 0 || r.exit == 1) << r.exit << " " << r.err;
          break;
        case Outcome::Partial:
          EXPECT_EQ(r.exit, 1) << r.err;
          EXPECT_NE(r.err.find(at.Fails() ? reasons[f].text : "Input/output error"), std::string::npos) << r.err;
          break;
      }
      // Every line on standard error is pakx's own.
      for (std::size_t from = 0; from < r.err.size(); from = r.err.find('\n', from) + 1) {
        EXPECT_EQ(r.err.compare(from, 6, "pakx: "), 0) << r.err;
        if (r.err.find('\n', from) == std::string::npos) break;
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
  std::cout << "[ sweep    ] pakx " << c.name << c.fs.name << ": " << t.calls << " calls, " << t.runs
            << " fault runs\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, PakxFaultSweep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name) + info.param.fs.name; });

}  // namespace
}  // namespace reltest
