#include "shell/core/handlers.h"

#include <algorithm>
#include <cstring>

#include "shell/core/fatal.h"
#include "libpak/pak_format.h"
#include "shell/core/record_file.h"

namespace pak {
using namespace libpak;  // the format's fields and records (libpak/)

SelectedEntryRecord SelectedEntry;

namespace {

// Program-wide files and buffers, reused by every run of their handler.
RecordFile headerFile;     // listing, header pass (8-byte records)
RecordFile directoryFile;  // listing, directory pass (32-byte records)
RecordFile lookupFile;     // size lookup (4-byte records)
RecordFile sourceFile;     // extraction, the archive (bytes)
RecordFile outputFile;     // extraction, the output (bytes)

unsigned char headerBuffer[kHeaderSize];
unsigned char entryBuffer[kEntryHeadSize];
unsigned char chunkBuffer[kChunkSize];

// Selecting and saving read the archive the list came from, not whatever
// the open dialog holds after a cancel (empty: standard input) or a refusal.
std::string listedArchivePath;

}  // namespace

std::string FileCountText(int32_t entryCount) {
  return std::to_string(entryCount) + kFilesInArchiveSuffix;
}

std::string FileSizeText(int32_t size) { return kFileSizePrefix + std::to_string(size); }

void OpenArchive(WindowPort& window) {
  if (!window.ShowOpenArchiveDialog()) return;
  window.SetFileSizeText(FileSizeText(0));

  headerFile.BindPath(window.OpenArchiveFileName());
  headerFile.OpenExisting(records::kHeaderRecordSize);
  CheckIo();
  headerFile.ReadRecord(headerBuffer);
  CheckIo();
  const PakHeader header = DecodeHeader(headerBuffer);
  if (!HasSignature(header)) {
    window.ShowMessage(kNotAPakFile);
    headerFile.Close();
    CheckIo();
    return;
  }
  listedArchivePath = headerFile.path();
  window.SetFileCountText(FileCountText(header.EntryCount));
  headerFile.Close();
  CheckIo();

  directoryFile.BindPath(window.OpenArchiveFileName());
  directoryFile.OpenExisting(records::kEntryHeadRecordSize);
  CheckIo();
  directoryFile.SeekRecord(records::EntryHead(0));
  CheckIo();
  // A negative count lists nothing.
  for (int32_t k = 0; k < header.EntryCount; ++k) {
    directoryFile.ReadRecord(entryBuffer);
    CheckIo();
    window.SetEntryRow(k, EntryName(DecodeEntryHead(entryBuffer)));
    directoryFile.SeekRecord(records::EntryHead(k + 1));
    CheckIo();
  }
  // Rows a longer, earlier archive left behind would name entries this one
  // does not have.
  window.DeleteEntryRowsFrom(std::max<int32_t>(header.EntryCount, 0));
  directoryFile.Close();
  CheckIo();
}

void SelectEntry(WindowPort& window) {
  const int k = window.CurrentEntryIndex();
  if (k < 0) return;  // a change to no selection: nothing to look up
  window.EnableSaveButton();

  unsigned char field[records::kFieldRecordSize];
  lookupFile.BindPath(listedArchivePath);
  lookupFile.OpenExisting(records::kFieldRecordSize);
  CheckIo();
  lookupFile.SeekRecord(records::DataOffset(k));
  CheckIo();
  lookupFile.ReadRecord(field);
  CheckIo();
  SelectedEntry.offset = ReadI32LE(field);
  lookupFile.SeekRecord(records::StoredSize(k));
  CheckIo();
  lookupFile.ReadRecord(field);
  CheckIo();
  const int32_t storedSize = ReadI32LE(field);
  if (storedSize != 0) {
    SelectedEntry.size = storedSize;
  } else {
    lookupFile.SeekRecord(records::NextDataOffset(k));
    CheckIo();
    lookupFile.ReadRecord(field);
    CheckIo();
    SelectedEntry.size = EntrySize(storedSize, SelectedEntry.offset, ReadI32LE(field));
  }
  window.SetFileSizeText(FileSizeText(SelectedEntry.size));
  lookupFile.Close();
  CheckIo();
}

void SaveEntry(WindowPort& window) {
  if (!window.ShowSaveEntryDialog()) return;
  if (window.CurrentEntryIndex() == -1) return;

  sourceFile.BindPath(listedArchivePath);
  outputFile.BindPath(window.SaveEntryFileName());
  sourceFile.OpenExisting(records::kByteRecordSize);
  CheckIo();
  // Creating the output empties it: it must never be the archive itself.
  if (sourceFile.IsSameFileAs(outputFile.path())) {
    window.ShowMessage(kCannotSaveOverArchive);
    sourceFile.Close();
    CheckIo();
    return;
  }
  outputFile.CreateOrEmpty(records::kByteRecordSize);
  CheckIo();

  int32_t position = SelectedEntry.offset;
  int32_t remaining = SelectedEntry.size;
  sourceFile.SeekRecord(position);
  CheckIo();
  // Fixed once for the whole save. A negative size (malformed archive) asks
  // for nothing rather than for more than the chunk buffer holds.
  const int32_t request = remaining >= kChunkSize ? kChunkSize : std::max<int32_t>(remaining, 0);
  for (;;) {
    int32_t count = 0;
    sourceFile.ReadBlock(chunkBuffer, request, count);
    CheckIo();
    // Cut the chunk to what is left of the entry, but never stretch it past
    // what was read: the buffer beyond holds an earlier chunk's bytes.
    if (remaining < kChunkSize) count = std::min(count, std::max<int32_t>(remaining, 0));
    remaining = WrapSub(remaining, count);
    outputFile.WriteBlock(chunkBuffer, count);
    CheckIo();
    position = WrapAdd(position, count);
    sourceFile.SeekRecord(position);
    CheckIo();
    if (count < kChunkSize || remaining == 0) break;
  }
  sourceFile.Close();
  CheckIo();
  outputFile.Close();
  CheckIo();
}

void ResetHandlerState() {
  SelectedEntry = SelectedEntryRecord{};
  listedArchivePath.clear();
  std::memset(headerBuffer, 0, sizeof headerBuffer);
  std::memset(entryBuffer, 0, sizeof entryBuffer);
  std::memset(chunkBuffer, 0, sizeof chunkBuffer);
  for (RecordFile* f : {&headerFile, &directoryFile, &lookupFile, &sourceFile, &outputFile}) {
    if (f->state() == RecordFile::State::Open) f->Close();
  }
  PendingIoError() = 0;
}

}  // namespace pak
