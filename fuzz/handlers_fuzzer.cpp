// The window program's three handlers, end to end, on an arbitrary archive
// file: list it, then for every row (and a few rows past the list) look the
// entry up and save it. The fatal end is turned into a recorded outcome, and
// a run that ended fatally starts again as the user would, by listing anew.
//
// Every outcome is compared with what an independent decode of the input
// says it must be: rows, labels, SelectedEntry, the fatal code, and the
// output file, byte for byte. The archive itself must never change.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "archive/file_api.h"
#include "archive/handlers.h"
#include "archive/record_file.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_window.h"
#include "tests/support/fatal_trap.h"
#include "tests/support/pak_builder.h"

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

// "Runtime error   NNN at XXXXXXXX": the code right-aligned to character 17,
// eight upper-case hex digits at the end.
void CheckReport(const paktest::FatalEnd& end) {
  const int32_t code = end.code;
  const std::string& report = end.text;
  FUZZ_CHECK(trap->reportsShown() == 1, "expected exactly one fatal report");
  FUZZ_CHECK(end.caption == "Error", "fatal report caption");
  FUZZ_CHECK(report.size() == 29, "fatal report length");
  FUZZ_CHECK(report.compare(0, 14, "Runtime error ") == 0, "fatal report words");
  FUZZ_CHECK(report.compare(17, 4, " at ") == 0, "fatal report 'at'");
  const std::string number = report.substr(14, 3);
  FUZZ_CHECK(std::atoi(number.c_str()) == code, "fatal report shows another code");
  for (std::size_t i = 21; i < 29; ++i) {
    const char c = report[i];
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "fatal report location digits");
  }
}

// Runs one handler; returns the fatal code, or nullopt when it returned.
template <typename Handler>
std::optional<int32_t> Run(Handler handler, FakeWindow& window) {
  const std::optional<paktest::FatalEnd> end = trap->Run([&] { handler(window); });
  if (end) {
    FUZZ_CHECK(IsExpectedCode(end->code), "unexpected fatal code");
    FUZZ_CHECK(end->code == pak::PendingIoError(), "exit code differs from the pending error");
    CheckReport(*end);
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

// What the input says, decoded here without the core's helpers.
struct Archive {
  const Bytes& bytes;

  bool Has(int64_t pos, int64_t len) const {
    return pos >= 0 && pos + len <= static_cast<int64_t>(bytes.size());
  }
  int32_t I32(int64_t pos) const {
    const unsigned char* p = &bytes[static_cast<std::size_t>(pos)];
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  std::string Name(int64_t k) const {
    const std::size_t at = static_cast<std::size_t>(32 + 64 * k);
    const std::size_t length = std::min<std::size_t>(bytes[at], 23);
    std::string name;
    for (std::size_t i = 0; i < length && bytes[at + 1 + i] != 0; ++i) {
      name += static_cast<char>(bytes[at + 1 + i]);
    }
    return name;
  }
};

// Lists the archive; returns the number of rows, or nullopt when the
// session cannot go on (not an archive, or the listing ended fatally).
std::optional<int64_t> List(const Archive& a, FakeWindow& window) {
  window.AnswerOpen(archivePath);
  const std::optional<int32_t> fatal = Run(pak::OpenArchive, window);
  FUZZ_CHECK(window.fileSizeText == "Current file size 0", "size label after listing");
  if (!a.Has(0, 8)) {
    FUZZ_CHECK(fatal == pak::kReadPastEnd, "short header must be a read past the end");
    return std::nullopt;
  }
  if (a.I32(0) != 0x206B6170) {
    FUZZ_CHECK(!fatal, "a wrong signature is not fatal");
    FUZZ_CHECK(window.messages.size() == 1 && window.messages[0] == "Not a pak file",
               "wrong signature message");
    FUZZ_CHECK(window.rows.empty(), "rows from a refused file");
    FUZZ_CHECK(window.fileCountText == "0 files in archive", "count label from a refused file");
    return std::nullopt;
  }
  const int32_t count = a.I32(4);
  FUZZ_CHECK(window.fileCountText == std::to_string(count) + " files in archive", "count label");
  FUZZ_CHECK(window.messages.empty(), "message while listing an archive");
  int64_t listable = 0;
  while (listable < count && a.Has(32 + 64 * listable, 32)) ++listable;
  FUZZ_CHECK(static_cast<int64_t>(window.rows.size()) == listable, "number of rows");
  for (int64_t k = 0; k < listable; ++k) {
    FUZZ_CHECK(window.rows[static_cast<std::size_t>(k)] == a.Name(k), "row name");
  }
  if (listable < count) {
    FUZZ_CHECK(fatal == pak::kReadPastEnd, "truncated directory must be a read past the end");
    return std::nullopt;
  }
  FUZZ_CHECK(!fatal, "listing a complete directory ended fatally");
  return listable;
}

// Looks up row k; returns false when the lookup ended fatally.
bool Select(const Archive& a, FakeWindow& window, int k) {
  window.Select(k);
  const std::optional<int32_t> fatal = Run(pak::SelectEntry, window);
  FUZZ_CHECK(window.saveEnabled, "save button not enabled by a selection");
  const int64_t offsetAt = 64 * int64_t{k} + 64, sizeAt = 64 * int64_t{k} + 56;
  const int64_t nextAt = 64 * int64_t{k} + 128;
  if (!a.Has(offsetAt, 4) || !a.Has(sizeAt, 4)) {
    FUZZ_CHECK(fatal == pak::kReadPastEnd, "field past the end must be a read past the end");
    return false;
  }
  const int32_t offset = a.I32(offsetAt), stored = a.I32(sizeAt);
  FUZZ_CHECK(pak::SelectedEntry.offset == offset, "selected offset");
  if (stored == 0 && !a.Has(nextAt, 4)) {
    FUZZ_CHECK(fatal == pak::kReadPastEnd, "next slot past the end must be a read past the end");
    return false;
  }
  FUZZ_CHECK(!fatal, "lookup of fields within the file ended fatally");
  const int32_t size = stored != 0
                           ? stored
                           : static_cast<int32_t>(static_cast<uint32_t>(a.I32(nextAt)) -
                                                  static_cast<uint32_t>(offset));
  FUZZ_CHECK(pak::SelectedEntry.size == size, "selected size");
  FUZZ_CHECK(window.fileSizeText == "Current file size " + std::to_string(size), "size label");
  return true;
}

// Saves the entry looked up last; returns false when the save ended fatally.
bool Save(const Archive& a, FakeWindow& window) {
  std::remove(outputPath.c_str());
  window.AnswerSave(outputPath);
  const int32_t offset = pak::SelectedEntry.offset, size = pak::SelectedEntry.size;
  const std::optional<int32_t> fatal = Run(pak::SaveEntry, window);
  FUZZ_CHECK(pak::SelectedEntry.offset == offset && pak::SelectedEntry.size == size,
             "saving changed the selected entry");
  FUZZ_CHECK(paktest::FileExists(outputPath), "no output file");
  const Bytes out = paktest::ReadFile(outputPath);
  FUZZ_CHECK(out.size() <= static_cast<std::size_t>(std::max(size, 0)),
             "output larger than the selected size");
  if (offset < 0) {
    FUZZ_CHECK(fatal == static_cast<int32_t>(sysio::kNegativeSeek), "negative offset must fail the seek");
    FUZZ_CHECK(out.empty(), "output written from a negative offset");
    return false;
  }
  FUZZ_CHECK(!fatal, "save from a non-negative offset ended fatally");
  // Everything of the entry that lies within the archive, and nothing else.
  const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(a.bytes.size()) - offset);
  const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(size, available));
  FUZZ_CHECK(static_cast<int64_t>(out.size()) == expected, "output length");
  for (std::size_t i = 0; i < out.size(); ++i) {
    FUZZ_CHECK(out[i] == a.bytes[static_cast<std::size_t>(offset) + i], "output byte differs");
  }
  return true;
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
  const Archive a{input};
  paktest::WriteFile(archivePath, input);
  pak::ResetHandlerState();

  FakeWindow window;
  std::optional<int64_t> rows = List(a, window);
  if (rows) {
    // No current row: the save dialog is shown, and nothing is created.
    std::remove(outputPath.c_str());
    window.AnswerSave(outputPath);
    FUZZ_CHECK(!Run(pak::SaveEntry, window), "save without a selection ended fatally");
    FUZZ_CHECK(!paktest::FileExists(outputPath), "save without a selection created a file");

    bool refusalTried = false;
    for (int k = 0; k < *rows + kRowsPastList; ++k) {
      if (Select(a, window, k)) {
        if (!refusalTried) {
          SaveOverArchive(window, archivePath);
          SaveOverArchive(window, archiveLink);
          refusalTried = true;
        }
        if (Save(a, window)) continue;
      }
      // The program ended; the user starts it again and lists the archive.
      EndSession();
      window = FakeWindow();
      FUZZ_CHECK(List(a, window) == rows, "listing again gave another result");
    }
  }
  EndSession();
  FUZZ_CHECK(paktest::ReadFile(archivePath) == input, "the archive changed");
  return 0;
}
