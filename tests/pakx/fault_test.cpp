// Extraction through a fault-injecting Io: the N-th call fails, comes back
// short or is interrupted. Nothing partial may stay under a final name and
// no temporary may stay at all.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <chrono>

#include "libpak/pak_format.h"
#include "pakx/atomic_file.h"
#include "pakx/commands.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/pakx_fault_io.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace pakx {
namespace {

namespace fs = std::filesystem;
using paktest::PakBuilder;
using paktest::PakxCall;
using pakxtest::Bytes;

// Runs whole extractions and listings, plus single AtomicFile lifecycles, against a real temporary
// folder while a hook decides the fate of the Io calls. SetUp writes a three-entry archive and
// installs io_ in place of the current Io; a test then sets io_.hook or the capability flags,
// calls Extract, and compares the exit code, io_.err and the files on disk. A hook returns an
// error number to make a call fail or -1 to let it go on, and may lower the byte count it is
// handed. The installed Io and the interrupt request outlive a test, so TearDown has to put both
// back.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    // The sizes are 3000, 4000 and 5000 bytes, all different, so a message that quotes a size also
    // tells which entry it means: 4000 is t1.
    for (int i = 0; i < 3; ++i) data_.push_back(pakxtest::OggData(3000 + 1000 * i, i));
    PakBuilder b;
    for (int i = 0; i < 3; ++i) b.Add("t" + std::to_string(i), data_[i]);
    archive_ = b.Build();
    paktest::WriteFile(tmp_.File("02"), archive_);
    // The file system every platform has: named temporaries and plain
    // renames, copies without mapped views. Tests turn on the others.
    io_.unnamed = io_.mapped = io_.noReplace = io_.hardLinks = false;
    // Installed after the archive is written and the flags are set. The pointer returned is the Io
    // to put back, since io_ dies with the fixture and must not stay installed.
    previous_ = io::Install(&io_);
  }
  void TearDown() override {
    io::Install(previous_);
    // A request left over from an interrupt test would otherwise stop the next extraction in this
    // process before it had done its work.
    ClearInterrupt();
  }
  // Returns what RunExtract returns, which the tests treat as the exit code. Messages collect in
  // io_.err across calls, so a test that extracts twice clears it in between if it compares the
  // text.
  int Extract(Collision collision = Collision::Refuse) {
    ExtractOptions o;
    o.archive = tmp_.File("02");
    o.outDir = tmp_.File("out");
    o.quiet = true;
    o.collision = collision;
    return RunExtract(o);
  }
  // Every file in out/ is a complete entry under its own name; no temporaries.
  std::set<std::string> CompleteFiles() {
    // Compares with data_ and archive_ from SetUp, so it does not fit tests that write another
    // archive over "02". Those use FilesIn and check contents themselves.
    std::set<std::string> names = pakxtest::FilesIn(tmp_.File("out"));
    for (const std::string& n : names) {
      EXPECT_NE(n[0], '.') << "temporary left: " << n;
      // Names have the form "t1.ogg", six characters, and the digit at index 1 picks the expected
      // bytes from data_. The range check keeps that index within its three elements.
      if (n.size() == 6 && n.substr(2) == ".ogg" && n[1] >= '0' && n[1] <= '2') {
        EXPECT_EQ(paktest::ReadFile(tmp_.File("out/" + n)), data_[n[1] - '0']) << n;
      } else {
        ADD_FAILURE() << "unexpected file " << n;
      }
    }
    // Extraction must leave its input untouched, also when it fails halfway.
    EXPECT_EQ(paktest::ReadFile(tmp_.File("02")), archive_);
    return names;
  }
  // Makes the output calls of entry `which` (0-based, counted by CreateAt) fail with `err`.
  void FailOutputOfEntry(int which, int err) {
    // The counter lives in the mutable lambda and starts at -1, so the first CreateAt makes it 0
    // and which = 1 matches the second entry. It tells entries apart as long as one entry's output
    // ends before the next file is created. Setting the hook again starts a new count.
    io_.hook = [which, err, created = -1](PakxCall op, std::size_t, std::size_t*) mutable {
      if (op == PakxCall::CreateAt) ++created;
      const bool output = op == PakxCall::Write || op == PakxCall::CopyRange || op == PakxCall::SendFile;
      // Three kinds of call can carry an entry's bytes; all of them fail, so switching from one to
      // another does not rescue the entry.
      return created == which && output ? err : -1;
    };
  }

  paktest::TempDir tmp_;
  std::vector<Bytes> data_;
  Bytes archive_;
  paktest::PakxFaultIo io_;
  io::Io* previous_ = nullptr;
};

// A full disk would fail the later entries too, so the run stops: t0 stays, t1 leaves nothing, and
// t2 is counted as the "1 more" without being tried.
TEST_F(Faults, DiskFullStopsWithoutAPartialFile) {
  FailOutputOfEntry(1, ENOSPC);
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(CompleteFiles(), std::set<std::string>{"t0.ogg"});
  EXPECT_EQ(io_.err, "pakx: entry 1 't1': cannot write '" + (fs::path(tmp_.File("out")) / "t1.ogg").string() +
                         "': No space left on device\n"
                     "pakx: stopped; 1 more entries not extracted\n");
}

// Unlike ENOSPC, EIO is taken as a problem of this one file. The run goes on to t2, yet the exit
// code is still 1.
TEST_F(Faults, OtherWriteErrorsSkipOneEntry) {
  FailOutputOfEntry(1, EIO);
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t2.ogg"}));
}

TEST_F(Faults, ShortCallsEverywhereStillCopyEverything) {
  // Caps the count at 7 bytes for reads and writes alike, so code that takes one successful call
  // for a complete transfer would produce cut-off files or a misread directory.
  io_.hook = [](PakxCall, std::size_t, std::size_t* n) {
    *n = std::min<std::size_t>(*n, 7);
    return -1;
  };
  EXPECT_EQ(Extract(), 0) << io_.err;
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
}

TEST_F(Faults, ReadWriteLoopWhenTheKernelCannotCopy) {
  // With three entries, trying both refused methods anew for each would give 6 calls. The expected
  // 2 means that the refusals are remembered for the rest of the run.
  long copyCalls = 0;
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    if (op == PakxCall::CopyRange || op == PakxCall::SendFile) {
      ++copyCalls;
      // Two different refusals: EXDEV for a copy between file systems and ENOSYS for a call the
      // kernel lacks. Both have to lead on to the next method instead of failing the entry.
      return op == PakxCall::CopyRange ? EXDEV : ENOSYS;
    }
    return -1;
  };
  EXPECT_EQ(Extract(), 0) << io_.err;
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
  EXPECT_EQ(copyCalls, 2) << "each refused method is tried once, not per entry";
}

TEST_F(Faults, ArchiveEndingEarly) {
  // The file "shrinks" after the directory was read: data reads find its end.
  io_.hook = [created = 0](PakxCall op, std::size_t, std::size_t* n) mutable {
    if (op == PakxCall::CreateAt) ++created;
    // A count of 0 with a successful return is how end of file looks to the caller. The counter
    // starts at 0 here, so 2 means entry 1; reads made before the first create, such as those of
    // the directory, are left alone, and entry 2 reads normally again.
    if (created == 2 && (op == PakxCall::CopyRange || op == PakxCall::SendFile || op == PakxCall::ReadAt)) *n = 0;
    return -1;
  };
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t2.ogg"}));
  EXPECT_EQ(io_.err, "pakx: entry 1 't1': the archive ends after 0 of 4000 bytes\n");
}

TEST_F(Faults, RenameFailureRemovesTheTemporary) {
  // Here all the data is written and just the last step, giving the file its name, fails. It does
  // so for all three entries, so the folder must end up empty.
  io_.hook = [](PakxCall op, std::size_t, std::size_t*) { return op == PakxCall::RenameAt ? EACCES : -1; };
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(CompleteFiles(), std::set<std::string>{});
}

TEST_F(Faults, InterruptRemovesTheTemporaryAndStops) {
  io_.hook = [created = 0](PakxCall op, std::size_t, std::size_t* n) mutable {
    if (op == PakxCall::CreateAt) ++created;
    // At 100 bytes a call the 4000 bytes of entry 1 need 40 calls, so the request arrives with the
    // entry unfinished. t0 was complete before that and must stay; t2 must not be started.
    if (created == 2 && (op == PakxCall::CopyRange || op == PakxCall::SendFile || op == PakxCall::Write)) {
      *n = std::min<std::size_t>(*n, 100);  // part of the entry, then the signal
      RequestInterrupt(SIGINT);
    }
    return -1;
  };
  // The shell's convention for a process ended by a signal: 128 plus the signal number, so 130 for
  // SIGINT.
  EXPECT_EQ(Extract(), 128 + SIGINT);
  EXPECT_EQ(CompleteFiles(), std::set<std::string>{"t0.ogg"});
}

#ifdef __linux__
TEST_F(Faults, UnnamedFilesAreLinkedInWhole) {
  io_.unnamed = true;
  long links = 0;
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    if (op == PakxCall::LinkAt) ++links;
    // Failing both calls that a named temporary depends on turns a silent fallback into a failed
    // entry. Success therefore shows that the files were written without a name and then linked,
    // once per entry.
    return op == PakxCall::CreateAt || op == PakxCall::RenameAt ? EACCES : -1;  // no temporaries used
  };
  EXPECT_EQ(Extract(), 0) << io_.err;
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
  EXPECT_EQ(links, 3);
}

TEST_F(Faults, FailedUnnamedFileLeavesNothing) {
  io_.unnamed = true;
  io_.hook = [created = 0](PakxCall op, std::size_t, std::size_t*) mutable {
    if (op == PakxCall::CreateUnnamedAt) ++created;
    // LinkAt is in the list so that entry 1 fails whichever call carried its bytes: if the data
    // gets through by another route, naming the file still fails.
    return created == 2 && (op == PakxCall::CopyRange || op == PakxCall::Write || op == PakxCall::LinkAt) ? EIO : -1;
  };
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t2.ogg"}));
}

TEST_F(Faults, NameAppearingMeanwhileIsKeptUnlessOverwriting) {
  io_.unnamed = true;
  const std::string theirs = tmp_.File("out/t1.ogg");
  // Runs just before a file is linked under its name, which is after any earlier look at the
  // folder. Only the link itself can still discover that t1.ogg now exists.
  io_.beforeLink = [&](const std::string& name) {
    if (name == "t1.ogg") paktest::WriteFile(theirs, Bytes{'m', 'i', 'n', 'e'});
  };
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(paktest::ReadFile(theirs), (Bytes{'m', 'i', 'n', 'e'}));
  EXPECT_NE(io_.err.find("cannot create '" + (fs::path(tmp_.File("out")) / "t1.ogg").string() + "': File exists"),
            std::string::npos)
      << io_.err;
  // CompleteFiles would reject the four foreign bytes under t1.ogg, so that file goes first and
  // the check covers the other two.
  fs::remove(theirs);
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t2.ogg"}));

  // The hook writes the foreign file again in each run, so the folder has to be empty at the
  // start. Otherwise t1.ogg would be an ordinary existing file and the late collision would not be
  // tested.
  fs::remove_all(tmp_.File("out"));
  io_.err.clear();
  EXPECT_EQ(Extract(Collision::SkipExisting), 0) << io_.err;
  EXPECT_EQ(paktest::ReadFile(theirs), (Bytes{'m', 'i', 'n', 'e'}));

  fs::remove_all(tmp_.File("out"));
  // With overwriting asked for, the late arrival is replaced and t1.ogg holds the archive's data.
  EXPECT_EQ(Extract(Collision::Overwrite), 0) << io_.err;
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
}
#endif

// Where the directory points the entries at 200 small blobs laid out one
// after another: blob[k] is the blob of entry k, -1 for 4 KiB starting one
// byte past the previous entry's start.
struct Layout {
  const char* name;
  // A plain function pointer, which lambdas without captures convert to. It gets the number of
  // entries and returns one element for each.
  std::vector<int> (*blobs)(int count);
};
// GoogleTest finds this overload by argument-dependent lookup and prints the layout's name in
// place of the raw bytes of the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// Faults already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class HeadLayouts : public Faults, public ::testing::WithParamInterface<Layout> {};

// However the directory orders its data, the heads come in a few large reads
// (not one per entry, which made shared offsets quadratic), and each entry is
// typed as if read alone.
TEST_P(HeadLayouts, HeadsAreReadTogether) {
  constexpr int kCount = 3000, kBlobs = 200;
  PakBuilder b;
  std::vector<std::string> kinds;
  for (int i = 0; i < kCount; ++i) {
    const int kind = i % 3;
    // Entries from 200 on are built empty, because their slots are pointed at the first 200 blobs
    // below. They also make DataOffsetOf(blob + 1) valid for the last blob, 199, whose end is the
    // start of entry 200.
    b.Add("e" + std::to_string(i), i >= kBlobs            ? Bytes{}
                                   : kind == 0 ? pakxtest::OggData(100 + i, i)
                                   : kind == 1 ? pakxtest::WavData(300, i)
                                               : pakxtest::PlainData(50, i));
    kinds.push_back(kind == 0 ? "ogg" : kind == 1 ? "wav" : "data");
  }
  Bytes bytes = b.Build();
  const std::vector<int> blobs = GetParam().blobs(kCount);
  std::string expected;
  for (int k = 0; k < kCount; ++k) {
    // Patches the finished directory in place: just the offset and stored size of slot k change,
    // while names and blob data stay as built.
    unsigned char* slot = bytes.data() + libpak::SlotPosition(k);
    const int blob = blobs[k];
    const int32_t offset = blob >= 0 ? b.DataOffsetOf(blob) : b.DataOffsetOf(0) + k;
    // A blob's size is the distance to the next blob's start. In the overlapping layout entry k
    // covers 4096 bytes from k bytes after blob 0, so the last one, k = 2999, ends 7095 bytes
    // after that start.
    const int32_t size = blob >= 0 ? b.DataOffsetOf(blob + 1) - b.DataOffsetOf(blob) : 4096;
    libpak::WriteU32LE(slot + libpak::kDataOffsetOffset, static_cast<uint32_t>(offset));
    libpak::WriteU32LE(slot + libpak::kStoredSizeOffset, static_cast<uint32_t>(size));
    std::string type = "data";  // mid-blob
    // The expected type depends on where an entry starts, not on which entry it is. Blob starts
    // are distinct, so at most one matches; in the overlapping layout entry 0 hits blob 0 and is
    // "ogg", while an offset inside a blob stays "data".
    for (int j = 0; j < kBlobs; ++j)
      if (b.DataOffsetOf(j) == offset) type = kinds[j];
    expected += type;
  }
  paktest::WriteFile(tmp_.File("02"), bytes);
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped views" : "reads");
    io_.mapped = mapped;
    io_.out.clear();
    long reads = 0;
    io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
      // Counts both ways of getting at the archive's bytes, so the same limit holds with and
      // without mapped views. One read per entry would come to 3000, far above the limit of 10.
      if (op == PakxCall::ReadAt || op == PakxCall::MapRead) ++reads;
      return -1;
    };
    ListOptions o;
    o.archive = tmp_.File("02");
    o.format = ListFormat::Csv;
    ASSERT_EQ(RunList(o), 0) << io_.err;
    EXPECT_LT(reads, 10);
    std::string types;
    // Skips the header line, then takes the text between the last comma and the newline of each
    // row, so ",ogg" at a row's end gives "ogg". This relies on the type being the last column,
    // free of commas, and on each row ending in a newline. The types are joined without
    // separators, just like expected.
    for (std::size_t at = io_.out.find('\n') + 1; at < io_.out.size(); at = io_.out.find('\n', at) + 1)
      types += io_.out.substr(io_.out.rfind(',', io_.out.find('\n', at)) + 1,
                              io_.out.find('\n', at) - io_.out.rfind(',', io_.out.find('\n', at)) - 1);
    EXPECT_EQ(types, expected);
  }
}

// The literals 199 and 200 in the shapes must follow kBlobs. With 3000 entries InOrder gives 15
// neighbours the same blob (k = 14 maps to 0, k = 15 to 1). Shuffled steps by 73, which shares no
// factor with 200, so 200 consecutive entries visit each blob once: 0, 73, 146, 19 and so on. The
// last argument turns the layout's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HeadLayouts,
    ::testing::Values(
        Layout{"InOrder", [](int n) { std::vector<int> v(n); for (int k = 0; k < n; ++k) v[k] = k * 200 / n; return v; }},
        Layout{"AllAtOneOffset", [](int n) { return std::vector<int>(n, 0); }},
        Layout{"Descending", [](int n) { std::vector<int> v(n); for (int k = 0; k < n; ++k) v[k] = 199 - k % 200; return v; }},
        Layout{"Shuffled", [](int n) { std::vector<int> v(n); for (int k = 0; k < n; ++k) v[k] = (k * 73) % 200; return v; }},
        Layout{"Overlapping", [](int n) { return std::vector<int>(n, -1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A scratch file is its writer's alone: written and read back through its
// one handle, no other file's bytes, no file left in the folder once closed
// (POSIX: no name while open either; Windows: a hidden name the system
// removes with the handle).
TEST(Scratch, ReadBackThroughItsHandleAndGoneWhenClosed) {
  paktest::TempDir tmp;
  io::Io& sys = io::System();
  io::Handle dir = io::kNoHandle;
  ASSERT_EQ(sys.OpenDir(tmp.path(), &dir), 0);
  struct Case {
    std::size_t size;
    unsigned char fill;
  };
  // Sizes and fill bytes all differ, and the three files are open at the same time, so handles
  // that shared storage would show up as a wrong length or wrong contents.
  const Case cases[] = {{100000, 1}, {5000, 2}, {1, 3}};
  std::vector<io::Handle> files;
  for (const Case& c : cases) {
    io::Handle h = io::kNoHandle;
    ASSERT_EQ(sys.CreateScratchAt(dir, &h), 0);
    files.push_back(h);
    const Bytes bytes(c.size, c.fill);
    std::size_t put = 0;
    ASSERT_EQ(io::WriteFully(sys, h, bytes.data(), bytes.size(), &put), 0);
    EXPECT_EQ(put, c.size);
  }
#ifndef _WIN32
  std::vector<std::string> names;
  ASSERT_EQ(sys.ListDir(tmp.path(), &names), 0);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(names.empty()) << names.size() << " names, the first " << names.front();
#endif
  for (std::size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    // Asks for 10 bytes more than were written, so a file that is too long shows as well. Reaching
    // the end early is no error for ReadFully: it returns 0 and reports the shorter length in got.
    Bytes back(c.size + 10, 0);
    std::size_t got = 0;
    ASSERT_EQ(io::ReadFully(sys, files[k], back.data(), back.size(), 0, &got), 0);
    EXPECT_EQ(got, c.size);
    back.resize(got);
    EXPECT_EQ(back, Bytes(c.size, c.fill));
  }
  for (io::Handle h : files) EXPECT_EQ(sys.Close(h), 0);
  sys.CloseDir(dir);
  // Checked after the handles are closed, which is when the files must be gone on all platforms.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

#ifdef __linux__
TEST(BusErrors, ATouchPastTheEndOfAShrunkFileIsReportedNotFatal) {
  paktest::TempDir tmp;
  const std::string path = tmp.File("f");
  paktest::WriteFile(path, Bytes(3 * 4096, 7));
  io::Io& sys = io::System();
  io::Handle h = io::kNoHandle;
  ASSERT_EQ(sys.OpenRead(path, &h), 0);
  const void* view = nullptr;
  ASSERT_EQ(sys.MapRead(h, 0, 3 * 4096, &view), 0);
  struct Touch {
    // The volatile pointer forces the load to happen inside Run; a plain read could be moved or
    // dropped, and the fault would then not occur under the guard.
    const volatile unsigned char* p;
    unsigned char seen = 0;
    // Static with a void* argument, because GuardBusErrors takes a plain function and a context
    // pointer.
    static void Run(void* self) {
      auto& t = *static_cast<Touch*>(self);
      t.seen = t.p[0];
    }
  };
  Touch inside{static_cast<const unsigned char*>(view) + 100};
  EXPECT_TRUE(io::GuardBusErrors(&Touch::Run, &inside));
  EXPECT_EQ(inside.seen, 7);
  // Cuts three blocks of 4096 bytes down to one while the mapping still spans all three. Offset
  // 100 stays backed by the file; offset 2 * 4096 + 5 = 8197 lies beyond its end, where Linux
  // answers a touch with SIGBUS.
  fs::resize_file(path, 4096);
  Touch past{static_cast<const unsigned char*>(view) + 2 * 4096 + 5};
  EXPECT_FALSE(io::GuardBusErrors(&Touch::Run, &past));
  EXPECT_TRUE(io::GuardBusErrors(&Touch::Run, &inside)) << "the guard works again after a bus error";
  EXPECT_EQ(sys.Unmap(view, 3 * 4096), 0);
  sys.Close(h);
}

TEST_F(Faults, ArchiveShrinkingUnderAMappedCopyIsAReadError) {
  PakBuilder b;
  b.Add("small", pakxtest::OggData(1001, 1));  // puts the next entry off a page boundary
  b.Add("big", pakxtest::OggData(3u << 20, 2));
  ASSERT_NE(b.DataOffsetOf(1) % 4096, 0);
  paktest::WriteFile(tmp_.File("02"), b.Build());
  io_.mapped = true;
  long maps = 0;
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    // The first mapping is left alone. At the second, the archive is cut to 1 MiB and 10 bytes
    // after the start of the 3 MiB entry, so the copy runs out of data partway through.
    if (op == PakxCall::MapRead && ++maps == 2) fs::resize_file(tmp_.File("02"), static_cast<uint64_t>(b.DataOffsetOf(1)) + (1u << 20) + 10);
    return -1;
  };
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), std::set<std::string>{"small.ogg"});
  // Either message will do: the lost data can be noticed as a failed access to the view or as an
  // early end of the file.
  EXPECT_TRUE(io_.err.find("cannot read") != std::string::npos || io_.err.find("the archive ends after") != std::string::npos)
      << io_.err;
}
#endif

// Without unnamed files a temporary is moved onto the name at the end; a
// file another program made meanwhile under that name must survive it.
TEST_F(Faults, NameAppearingDuringTheCopyIsKeptWithNamedTemporaries) {
  const std::string theirs = tmp_.File("out/t1.ogg");
  struct Method {
    const char* what;
    bool noReplace, hardLinks;
  };
  // With "neither", the final step is a plain rename, which replaces an existing file, so theirs
  // has to be noticed before it. The other two methods can refuse a taken name in the naming call
  // itself.
  for (const Method m : {Method{"rename without replacing", true, false}, Method{"link and unlink", false, true},
                         Method{"neither", false, false}}) {
    SCOPED_TRACE(m.what);
    io_.noReplace = m.noReplace;
    io_.hardLinks = m.hardLinks;
    for (const Collision policy : {Collision::Refuse, Collision::SkipExisting, Collision::Overwrite}) {
      fs::remove_all(tmp_.File("out"));
      io_.err.clear();
      // Theirs appears while entry 1 is being copied.
      io_.hook = [&, created = 0, made = false](PakxCall op, std::size_t, std::size_t*) mutable {
        if (op == PakxCall::CreateAt) ++created;
        if (created == 2 && !made && (op == PakxCall::CopyRange || op == PakxCall::SendFile || op == PakxCall::Write)) {
          paktest::WriteFile(theirs, Bytes{'m', 'i', 'n', 'e'});
          made = true;
        }
        return -1;
      };
      const int code = Extract(policy);
      if (policy == Collision::Overwrite) {
        EXPECT_EQ(code, 0) << io_.err;
        EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
        continue;
      }
      EXPECT_EQ(paktest::ReadFile(theirs), (Bytes{'m', 'i', 'n', 'e'})) << "replaced";
      if (policy == Collision::Refuse) {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(io_.err, "pakx: entry 1 't1': cannot create '" + (fs::path(tmp_.File("out")) / "t1.ogg").string() +
                               "': File exists\n");
      } else {
        // Skipping is what the user asked for, so a name that turns up late counts as an existing
        // file: exit code 0 and no message.
        EXPECT_EQ(code, 0) << io_.err;
        EXPECT_EQ(io_.err, "");
      }
      fs::remove(theirs);
      EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t2.ogg"}));
    }
  }
}

#ifdef __linux__
TEST_F(Faults, OverwriteWritesThroughUnnamedFiles) {
  io_.unnamed = true;
  fs::create_directories(tmp_.File("out"));
  // The name is taken before the run, so linking straight to it would fail with "File exists".
  // Replacing it must still work without a CreateAt call.
  paktest::WriteFile(tmp_.File("out/t1.ogg"), Bytes{'o', 'l', 'd'});
  long named = 0;
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    if (op == PakxCall::CreateAt) ++named;
    return -1;
  };
  EXPECT_EQ(Extract(Collision::Overwrite), 0) << io_.err;
  EXPECT_EQ(CompleteFiles(), (std::set<std::string>{"t0.ogg", "t1.ogg", "t2.ogg"}));
  EXPECT_EQ(named, 0) << "a named temporary could outlive pakx";
}
#endif

// --rename with many entries of one name and numbered names on disk: each
// number is looked up once, not once per entry again.
TEST_F(Faults, RenameLooksEachNumberUpOnce) {
  PakBuilder b;
  for (int i = 0; i < 1500; ++i) b.Add("a", Bytes{'x', static_cast<unsigned char>(i)});
  paktest::WriteFile(tmp_.File("02"), b.Build());
  fs::create_directories(tmp_.File("out"));
  // Takes the even numbers 2 to 3000, which leaves the odd ones. Entry 0 becomes "a" and entry i
  // becomes a_(2i - 1), so the last, 1499, lands on a_2997.
  for (int n = 2; n <= 3000; n += 2) paktest::WriteFile(tmp_.File("out/a_" + std::to_string(n)), Bytes{'o'});
  long lookups = 0;
  io_.hook = [&](PakxCall op, std::size_t, std::size_t*) {
    if (op == PakxCall::StatAt) ++lookups;
    return -1;
  };
  EXPECT_EQ(Extract(Collision::Rename), 0) << io_.err;
  EXPECT_EQ(paktest::ReadFile(tmp_.File("out/a")), (Bytes{'x', 0}));
  // The second byte is the entry's index modulo 256, here 219, which shows that the last entry and
  // not some other one got the last number.
  EXPECT_EQ(paktest::ReadFile(tmp_.File("out/a_2997")), (Bytes{'x', static_cast<unsigned char>(1499 % 256)}));
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")).size(), 3000u);
  // The limit is 9000. Starting again at 1 for each entry would take 2i - 1 lookups for entry i,
  // over 2.2 million in total.
  EXPECT_LE(lookups, 3 * 3000) << "lookups grow with the square of the entries";
}

// Whether "Theme" and "theme" are one file is the folder's answer, not the
// platform's.
TEST_F(Faults, CaseTwinsCollideWhereTheFolderIgnoresCase) {
  PakBuilder b;
  b.Add("Theme", data_[0]).Add("theme", data_[1]);
  paktest::WriteFile(tmp_.File("02"), b.Build());
  io_.foldCase = true;
  // The collision is found before any data is written, so neither entry is extracted, not even the
  // first.
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(io_.err, "pakx: entries 0 and 1 both extract to '" + (fs::path(tmp_.File("out")) / "theme.ogg").string() +
                         "'\npakx: nothing extracted; choose --overwrite, --skip-existing or --rename\n");
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), std::set<std::string>{}) << "the probe is removed";

  io_.err.clear();
  EXPECT_EQ(Extract(Collision::Rename), 0) << io_.err;
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), (std::set<std::string>{"theme.ogg", "theme_1.ogg"}));
  EXPECT_EQ(paktest::ReadFile(tmp_.File("out/theme_1.ogg")), data_[1]);
#ifdef __linux__
  // A folder that keeps case apart holds both.
  fs::remove_all(tmp_.File("out"));
  io_.foldCase = false;
  io_.err.clear();
  EXPECT_EQ(Extract(), 0) << io_.err;
  // Needs a real folder that tells the two names apart, which is why this part is limited to
  // Linux.
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), (std::set<std::string>{"Theme.ogg", "theme.ogg"}));
#endif
}

// Many writers at once, a signal in the middle: no temporary stays, and
// every file there is whole.
TEST_F(Faults, InterruptDuringParallelWritingLeavesNoTemporary) {
  PakBuilder b;
  std::vector<Bytes> data;
  for (int i = 0; i < 64; ++i) {
    data.push_back(pakxtest::OggData(20000 + 97 * i, 100 + i));
    b.Add("p" + std::to_string(i), data.back());
  }
  paktest::WriteFile(tmp_.File("02"), b.Build());
  // Atomic because eight jobs call the hook at the same time; the increment hits 40 exactly once,
  // so the interrupt is requested once.
  std::atomic<int> transfers{0};
  io_.hook = [&](PakxCall op, std::size_t, std::size_t* n) {
    if (op == PakxCall::CopyRange || op == PakxCall::SendFile || op == PakxCall::Write) {
      *n = std::min<std::size_t>(*n, 4096);
      // At 4096 bytes a call even the smallest entry, 20000 bytes, takes 5 transfers. When the
      // 40th begins, at most 7 of the 64 entries can have all their data, so the stop falls in the
      // middle of the work.
      if (++transfers == 40) RequestInterrupt(SIGINT);
    }
    return -1;
  };
  ExtractOptions o;
  o.archive = tmp_.File("02");
  o.outDir = tmp_.File("out");
  o.quiet = true;
  o.jobs = 8;
  EXPECT_EQ(RunExtract(o), 128 + SIGINT);
  const std::set<std::string> files = pakxtest::FilesIn(tmp_.File("out"));
  EXPECT_LT(files.size(), 64u);
  for (const std::string& n : files) {
    // Fatal on purpose: std::stoul on the name of a temporary could throw, and the number is used
    // as an index into data.
    ASSERT_NE(n[0], '.') << "temporary left: " << n;
    EXPECT_EQ(paktest::ReadFile(tmp_.File("out/" + n)), data[std::stoul(n.substr(1))]) << n;
  }
  EXPECT_NE(io_.err.find("interrupted; removed the unfinished"), std::string::npos) << io_.err;
}

// A stop on a disk gone read-only at -j 8: the files the later rows wrote
// before the stop was seen cannot be removed. Each is named, and the count
// of entries not extracted leaves them out.
TEST_F(Faults, FilesAfterAStopThatCannotBeRemovedAreNamed) {
  io_.unnamed = true;  // no temporaries: only undoing the later rows removes files
  constexpr int kStop = 5, kCount = 40;
  PakBuilder b;
  // Entry 5 alone has 7777 bytes, so the hook can recognise its output call by the count,
  // whichever thread makes it.
  for (int i = 0; i < kCount; ++i) b.Add("p" + std::to_string(i), pakxtest::PlainData(i == kStop ? 7777 : 3000, i));
  paktest::WriteFile(tmp_.File("02"), b.Build());
  std::atomic<bool> readOnly{false};
  io_.hook = [&](PakxCall op, std::size_t, std::size_t* n) {
    const bool output = op == PakxCall::CopyRange || op == PakxCall::SendFile || op == PakxCall::Write;
    if (output && *n == 7777) {
      // The other writers go on meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Set after the pause and before the error is returned. The other writers can finish files
      // until then, and removals already fail by the time the stop is acted on.
      readOnly = true;
      return EROFS;
    }
    return op == PakxCall::UnlinkAt && readOnly ? EROFS : -1;
  };
  ExtractOptions o;
  o.archive = tmp_.File("02");
  o.outDir = tmp_.File("out");
  o.quiet = true;
  o.jobs = 8;
  EXPECT_EQ(RunExtract(o), 1);
  const std::set<std::string> files = pakxtest::FilesIn(tmp_.File("out"));
  std::string expected = "pakx: entry 5 'p5': cannot write '" + (fs::path(o.outDir) / "p5").string() +
                         "': Read-only file system\n";
  std::size_t stayed = 0;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "p" + std::to_string(i);
    if (i <= kStop) {
      // Entries before the failing one are kept as in a run with one job, and entry 5 itself
      // leaves nothing. What exists after it depends on timing.
      EXPECT_EQ(files.count(name), i < kStop ? 1u : 0u) << name;
    }
    if (i <= kStop || files.count(name) == 0) continue;
    ++stayed;
    // Built from what is really on disk, in ascending entry order, so the report must be sorted by
    // entry however the threads finished.
    expected += "pakx: entry " + std::to_string(i) + " '" + name + "': stays on disk, complete: cannot remove '" +
                (fs::path(o.outDir) / name).string() + "': Read-only file system\n";
  }
  // Without at least one such file the rest of the test would prove nothing about removals that
  // fail.
  EXPECT_GT(stayed, 0u) << "the other writers wrote nothing while entry 5 was written";
  // 40 - 5 - 1 = 34 entries follow the failing one. If 7 of them stayed, the message must say 27
  // not extracted and 7 extracted, so no entry is counted twice.
  expected += "pakx: stopped; " + std::to_string(kCount - kStop - 1 - stayed) + " more entries not extracted, " +
              std::to_string(stayed) + " more extracted and not removed (above)\n";
  EXPECT_EQ(io_.err, expected);
}

// ---- one atomic output file ----------------------------------------------

struct Capabilities {
  const char* what;
  bool unnamed, noReplace, hardLinks;
};
const Capabilities kCapabilities[] = {
    {"unnamed files", true, false, false},
    {"rename without replacing", false, true, false},
    {"hard links", false, false, true},
    {"plain renames only", false, false, false},
};

// Drives AtomicFile directly instead of through RunExtract, so the outcome and message of a single
// file can be seen.
class AtomicFiles : public Faults {
 protected:
  // Create, write `bytes`, run `meanwhile`, commit.
  AtomicFile::Outcome Life(AtomicFile::Mode mode, const Bytes& bytes, const std::function<void()>& meanwhile = {}) {
    io::Handle dir = io::kNoHandle;
    fs::create_directories(tmp_.File("out"));
    if (io_.OpenDir(tmp_.File("out"), &dir) != 0) return AtomicFile::Outcome::Failed;
    AtomicFile::Outcome outcome = AtomicFile::Outcome::Failed;
    {
      // The inner scope makes file and then folder go away before CloseDir, as discarding an
      // uncommitted file may still need the directory handle. Message and flag are copied out
      // inside it for the same reason.
      OutputFolder folder(io_, dir, tmp_.File("out"));
      const std::string name = "f.ogg";
      AtomicFile file(folder, name, mode);
      if (file.Create() != 0) {
        message = file.message();
      } else if (const int err = io::WriteFully(io_, file.handle(), bytes.data(), bytes.size())) {
        message = "the test's write: " + io::ErrorText(err);  // discarded by the destructor
      } else {
        // The data is complete but the name not yet given: the moment at which another program's
        // file can still take it.
        if (meanwhile) meanwhile();
        outcome = file.Commit();
        message = file.message();
        unnamedAfter = folder.unnamedFiles;
      }
    }
    io_.CloseDir(dir);
    return outcome;
  }
  std::string message;
  // Starts as true and is updated only after a Commit, so false shows that the folder gave up
  // unnamed files.
  bool unnamedAfter = true;
};

TEST_F(AtomicFiles, EveryWayOfNamingEndsWholeOrNotAtAll) {
  const Bytes ours = pakxtest::OggData(5000, 7), theirs{'t', 'h', 'e', 'i', 'r', 's'};
  for (const Capabilities& c : kCapabilities) {
    for (const AtomicFile::Mode mode : {AtomicFile::Mode::New, AtomicFile::Mode::Replace}) {
      SCOPED_TRACE(std::string(c.what) + (mode == AtomicFile::Mode::New ? ", new" : ", replacing"));
      io_.unnamed = c.unnamed;
      io_.noReplace = c.noReplace;
      io_.hardLinks = c.hardLinks;
      io_.SetFault({});
      fs::remove_all(tmp_.File("out"));
      io_.ClearCalls();
      ASSERT_EQ(Life(mode, ours), AtomicFile::Outcome::Done) << message;
      EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), std::set<std::string>{"f.ogg"});
      EXPECT_EQ(paktest::ReadFile(tmp_.File("out/f.ogg")), ours);
      // The number of calls in one undisturbed run, which sets how far the failing call is moved
      // below. ClearCalls just before keeps earlier runs out of it.
      const long total = static_cast<long>(io_.calls().size());

      // The name appears between writing and naming.
      fs::remove_all(tmp_.File("out"));
      const auto appear = [&] { paktest::WriteFile(tmp_.File("out/f.ogg"), theirs); };
      const AtomicFile::Outcome o = Life(mode, ours, appear);
      EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), std::set<std::string>{"f.ogg"});
      if (mode == AtomicFile::Mode::New) {
        EXPECT_EQ(o, AtomicFile::Outcome::NameTaken);
        EXPECT_EQ(message, "cannot create '" + (fs::path(tmp_.File("out")) / "f.ogg").string() + "': File exists");
        EXPECT_EQ(paktest::ReadFile(tmp_.File("out/f.ogg")), theirs);
      } else {
        EXPECT_EQ(o, AtomicFile::Outcome::Done) << message;
        EXPECT_EQ(paktest::ReadFile(tmp_.File("out/f.ogg")), ours);
      }

      // Each call fails in turn: a whole file or nothing, never a temporary.
      for (long n = 2; n <= total + 2; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        fs::remove_all(tmp_.File("out"));
        io_.ClearCalls();
        io_.SetFault(paktest::PakxFault::FailAt(static_cast<std::size_t>(n - 1), EIO));
        const AtomicFile::Outcome failed = Life(mode, ours);
        const std::set<std::string> files = pakxtest::FilesIn(tmp_.File("out"));
        // Success is allowed despite the fault: another method may have taken over, or the failing
        // call may not have mattered. The file must then be complete.
        if (failed == AtomicFile::Outcome::Done) {
          EXPECT_EQ(files, std::set<std::string>{"f.ogg"});
          EXPECT_EQ(paktest::ReadFile(tmp_.File("out/f.ogg")), ours);
        } else {
          // A failed unlink of the file itself cannot be helped; a failed
          // close is the one step after which it is removed.
          EXPECT_TRUE(files.empty() || files == std::set<std::string>{"f.ogg"}) << *files.begin();
          for (const std::string& f : files) EXPECT_EQ(paktest::ReadFile(tmp_.File("out/" + f)), ours);
          EXPECT_NE(message, "");
        }
      }
      io_.SetFault({});
    }
  }
}

#ifdef __linux__
TEST_F(AtomicFiles, UnnamedFileThatCannotBeNamedAsksForANamedOne) {
  io_.unnamed = true;
  // Unnamed files can be created and written here but not linked. NameLater is distinct from
  // Failed, so a caller can tell that a named temporary is worth trying, and nothing is left
  // behind meanwhile.
  io_.hook = [](PakxCall op, std::size_t, std::size_t*) { return op == PakxCall::LinkAt ? EPERM : -1; };
  EXPECT_EQ(Life(AtomicFile::Mode::New, pakxtest::OggData(100, 1)), AtomicFile::Outcome::NameLater);
  EXPECT_FALSE(unnamedAfter) << "the folder remembers";
  EXPECT_EQ(pakxtest::FilesIn(tmp_.File("out")), std::set<std::string>{});
}
#endif

}  // namespace
}  // namespace pakx
