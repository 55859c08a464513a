// The window program's three handlers, end to end, on an arbitrary archive
// file: list it, then for every row (and a few rows past the list) look the
// entry up and save it. The fatal end is turned into a recorded outcome, and
// a run that ended fatally starts again as the user would, by listing anew.
//
// Every outcome is compared with what the handlers' model
// (tests/support/pak_model.h) says it must be: rows, labels, SelectedEntry,
// the fatal code and its whole report, and the output file, byte for byte.
// The archive itself must never change.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "shell/core/file_api.h"
#include "shell/core/handlers.h"
#include "shell/core/record_file.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_window.h"
#include "tests/support/fatal_report.h"
#include "tests/support/fatal_trap.h"
#include "tests/support/files.h"
#include "tests/support/pak_model.h"

namespace {

using paktest::Bytes;
using paktest::FakeWindow;

// The platform backend with bookkeeping: which handles are open, and
// whether anything ever wrote to or emptied the archive.
class WatchingFileApi final : public sysio::FileApi {
 public:
  std::string archivePath, archiveLink;
  std::set<sysio::Handle> open, archiveHandles;

  uint32_t OpenExisting(const std::string& path, sysio::Handle* handle) override {
    const uint32_t e = system().OpenExisting(path, handle);
    if (e == sysio::kOk) {
      open.insert(*handle);
      if (path == archivePath) archiveHandles.insert(*handle);
    }
    return e;
  }
  uint32_t CreateOrEmpty(const std::string& path, sysio::Handle* handle) override {
    FUZZ_CHECK(path != archivePath && path != archiveLink, "the archive was created or emptied");
    const uint32_t e = system().CreateOrEmpty(path, handle);
    if (e == sysio::kOk) open.insert(*handle);
    return e;
  }
  uint32_t StandardHandle(sysio::StdStream, sysio::Handle*) override {
    // Every path here is a real file; the standard handles are the fuzzer's.
    FUZZ_FAIL("a handler fell back to a standard handle");
  }
  uint32_t Seek(sysio::Handle handle, int32_t distance) override {
    FUZZ_CHECK(open.count(handle), "seek on a handle that is not open");
    return system().Seek(handle, distance);
  }
  uint32_t Read(sysio::Handle handle, void* buffer, uint32_t size, uint32_t* done) override {
    FUZZ_CHECK(open.count(handle), "read on a handle that is not open");
    // No buffer of the handlers is larger than one chunk.
    FUZZ_CHECK(size <= static_cast<uint32_t>(pak::kChunkSize), "read larger than the chunk buffer");
    return system().Read(handle, buffer, size, done);
  }
  uint32_t Write(sysio::Handle handle, const void* buffer, uint32_t size, uint32_t* done) override {
    FUZZ_CHECK(open.count(handle), "write on a handle that is not open");
    FUZZ_CHECK(!archiveHandles.count(handle), "write to the archive");
    FUZZ_CHECK(size <= static_cast<uint32_t>(pak::kChunkSize), "write larger than the chunk buffer");
    return system().Write(handle, buffer, size, done);
  }
  uint32_t Close(sysio::Handle handle) override {
    FUZZ_CHECK(open.erase(handle) == 1, "close of a handle that is not open");
    archiveHandles.erase(handle);
    return system().Close(handle);
  }
  bool IsSameFile(sysio::Handle handle, const std::string& path) override {
    return system().IsSameFile(handle, path);
  }

 private:
  static sysio::FileApi& system() { return sysio::SystemFileApi(); }
};

WatchingFileApi* api = nullptr;
// Leaves the failing handler instead of the process.
paktest::FatalTrap* trap = nullptr;
// The archive, another name for it (a symbolic link), and the output.
std::string archivePath, archiveLink, outputPath;

// The codes a run on an existing, readable archive and a writable output
// can end with: a read past the end, or a seek to a negative position.
bool IsExpectedCode(int32_t code) {
  return code == pak::kReadPastEnd || code == static_cast<int32_t>(sysio::kNegativeSeek);
}

// Runs one handler; returns the fatal code, or nullopt when it returned.
template <typename Handler>
std::optional<int32_t> Run(Handler handler, FakeWindow& window) {
  const std::optional<paktest::FatalEnd> end = trap->Run([&] { handler(window); });
  if (end) {
    FUZZ_CHECK(IsExpectedCode(end->code), "unexpected fatal code");
    FUZZ_CHECK(end->code == pak::PendingIoError(), "exit code differs from the pending error");
    FUZZ_CHECK(trap->reportsShown() == 1, "expected exactly one fatal report");
    const std::string mismatch = paktest::FatalReportMismatch(end->code, *end);
    FUZZ_CHECK(mismatch.empty(), mismatch.c_str());
    return end->code;
  }
  FUZZ_CHECK(trap->reportsShown() == 0, "a report without a fatal end");
  FUZZ_CHECK(pak::PendingIoError() == 0, "handler returned with an error pending");
  FUZZ_CHECK(api->open.empty(), "handler returned with a file open");
  return std::nullopt;
}

// The process ends after a fatal report; what it left open, the system closes.
void EndSession() {
  pak::ResetHandlerState();
  FUZZ_CHECK(api->open.empty(), "a file stayed open after the session");
}

// The fatal end the model expects, against the one the handler met.
void CheckEnd(const paktest::ExpectedEnd& expected, const std::optional<int32_t>& fatal, const char* what) {
  if (expected.ends) {
    FUZZ_CHECK(fatal == expected.code, what);
  } else {
    FUZZ_CHECK(!fatal, what);
  }
}

// Lists the archive; returns the number of rows, or nullopt when the
// session cannot go on (not an archive, or the listing ended fatally).
std::optional<int64_t> List(const Bytes& input, FakeWindow& window) {
  const paktest::ExpectedListing expected = paktest::ListingOf(input);
  window.AnswerOpen(archivePath);
  const std::optional<int32_t> fatal = Run(pak::OpenArchive, window);
  FUZZ_CHECK(window.fileSizeText == "Current file size 0", "size label after listing");
  CheckEnd(expected, fatal, "listing ended otherwise than the model says");
  if (expected.notPak) {
    FUZZ_CHECK(window.messages.size() == 1 && window.messages[0] == "Not a pak file",
               "wrong signature message");
    FUZZ_CHECK(window.rows.empty(), "rows from a refused file");
    FUZZ_CHECK(window.fileCountText == "0 files in archive", "count label from a refused file");
    return std::nullopt;
  }
  if (input.size() < 8) return std::nullopt;  // nothing shown before the header read
  FUZZ_CHECK(window.fileCountText == std::to_string(expected.entryCount) + " files in archive", "count label");
  FUZZ_CHECK(window.messages.empty(), "message while listing an archive");
  FUZZ_CHECK(window.rows == expected.rows, "rows differ from the model");
  if (fatal) return std::nullopt;
  return static_cast<int64_t>(window.rows.size());
}

// Looks up row k; returns false when the lookup ended fatally.
bool Select(const Bytes& input, FakeWindow& window, int k) {
  const paktest::ExpectedLookup expected = paktest::LookupOf(input, k);
  window.Select(k);
  const std::optional<int32_t> fatal = Run(pak::SelectEntry, window);
  FUZZ_CHECK(window.saveEnabled, "save button not enabled by a selection");
  CheckEnd(expected, fatal, "lookup ended otherwise than the model says");
  if (expected.offsetStored) FUZZ_CHECK(pak::SelectedEntry.offset == expected.offset, "selected offset");
  if (fatal) return false;
  FUZZ_CHECK(pak::SelectedEntry.size == expected.size, "selected size");
  FUZZ_CHECK(window.fileSizeText == "Current file size " + std::to_string(expected.size), "size label");
  return true;
}

// Saves the entry looked up last; returns false when the save ended fatally.
bool Save(const Bytes& input, FakeWindow& window) {
  std::remove(outputPath.c_str());
  window.AnswerSave(outputPath);
  const int32_t offset = pak::SelectedEntry.offset, size = pak::SelectedEntry.size;
  const paktest::ExpectedCopy expected = paktest::CopyOf(input, offset, size);
  const std::optional<int32_t> fatal = Run(pak::SaveEntry, window);
  FUZZ_CHECK(pak::SelectedEntry.offset == offset && pak::SelectedEntry.size == size,
             "saving changed the selected entry");
  CheckEnd(expected, fatal, "save ended otherwise than the model says");
  FUZZ_CHECK(paktest::FileExists(outputPath), "no output file");
  // Everything of the entry that lies within the archive, and nothing else.
  FUZZ_CHECK(paktest::ReadFile(outputPath) == expected.output, "output differs from the model");
  return !fatal;
}

// The refusal to save over the archive, by its own name or another one: a
// message, and the archive intact.
void SaveOverArchive(FakeWindow& window, const std::string& path) {
  window.AnswerSave(path);
  const std::size_t messages = window.messages.size();
  FUZZ_CHECK(!Run(pak::SaveEntry, window), "saving over the archive ended fatally");
  FUZZ_CHECK(window.messages.size() == messages + 1 &&
                 window.messages.back() == pak::kCannotSaveOverArchive,
             "no refusal to save over the archive");
}

// Rows past the list are looked up at the slot positions their index gives.
constexpr int kRowsPastList = 3;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::ScratchFolder("handlers");
  archivePath = dir + "/02";
  archiveLink = dir + "/02.ogg";
  outputPath = dir + "/entry.ogg";
  std::filesystem::create_symlink(archivePath, archiveLink);
  static WatchingFileApi watching;
  watching.archivePath = archivePath;
  watching.archiveLink = archiveLink;
  api = &watching;
  sysio::InstallFileApi(api);
  static paktest::FatalTrap fatalTrap;
  trap = &fatalTrap;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  paktest::WriteFile(archivePath, input);
  pak::ResetHandlerState();

  FakeWindow window;
  std::optional<int64_t> rows = List(input, window);
  if (rows) {
    // No current row: the save dialog is shown, and nothing is created.
    std::remove(outputPath.c_str());
    window.AnswerSave(outputPath);
    FUZZ_CHECK(!Run(pak::SaveEntry, window), "save without a selection ended fatally");
    FUZZ_CHECK(!paktest::FileExists(outputPath), "save without a selection created a file");

    bool refusalTried = false;
    for (int k = 0; k < *rows + kRowsPastList; ++k) {
      if (Select(input, window, k)) {
        if (!refusalTried) {
          SaveOverArchive(window, archivePath);
          SaveOverArchive(window, archiveLink);
          refusalTried = true;
        }
        if (Save(input, window)) continue;
      }
      // The program ended; the user starts it again and lists the archive.
      EndSession();
      window = FakeWindow();
      FUZZ_CHECK(List(input, window) == rows, "listing again gave another result");
    }
  }
  EndSession();
  FUZZ_CHECK(paktest::ReadFile(archivePath) == input, "the archive changed");
  return 0;
}
