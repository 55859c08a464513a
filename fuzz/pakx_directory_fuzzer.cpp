// pakx's directory reader on an arbitrary file. The decode is compared with
// an independent one of the same bytes; a parse of only the start of the
// file must agree with the parse of the whole; reading through the I/O seam
// (with reads that come back short) must give what parsing the bytes gives.
// Every buffer is exactly as large as the bytes it holds, so a read past
// what the reader was given is an ASan report.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pakx/directory.h"
#include "pakx/io.h"

namespace {

using Bytes = std::vector<unsigned char>;

int32_t I32(const Bytes& b, uint64_t pos) {
  return static_cast<int32_t>(b[pos] | b[pos + 1] << 8 | b[pos + 2] << 16 |
                              static_cast<uint32_t>(b[pos + 3]) << 24);
}

std::string Name(const Bytes& b, uint64_t slot) {
  const std::size_t length = std::min<std::size_t>(b[slot], 23);
  std::string name;
  for (std::size_t i = 0; i < length && b[slot + 1 + i] != 0; ++i) name += static_cast<char>(b[slot + 1 + i]);
  return name;
}

// What `prefix` (the first bytes of a file of `fileSize` bytes) must decode to.
void CheckAgainstBytes(const libpak::Directory& dir, const Bytes& prefix, uint64_t fileSize) {
  const uint64_t available = std::min<uint64_t>(prefix.size(), fileSize);
  FUZZ_CHECK(dir.fileSize == fileSize, "file size not kept");
  const bool isPak = available >= 8 && I32(prefix, 0) == 0x206B6170;
  FUZZ_CHECK(dir.isPak == isPak, "signature test");
  if (!isPak) {
    FUZZ_CHECK(dir.entries.empty() && dir.entryCount == 0, "entries from a file that is no archive");
    return;
  }
  const int32_t count = I32(prefix, 4);
  FUZZ_CHECK(dir.entryCount == count, "declared count");
  // Every declared entry whose fields up to DataOffset are there, no more.
  uint64_t usable = 0;
  while (count > 0 && usable < static_cast<uint64_t>(count) && 32 + 64 * usable + 36 <= available) ++usable;
  FUZZ_CHECK(dir.entries.size() == usable, "number of entries");
  const bool truncated = count < 0 || 32 + 64 * static_cast<uint64_t>(std::max(count, 0)) > fileSize;
  if (truncated) FUZZ_CHECK(!dir.problems.empty(), "a truncated or negative directory went unreported");
  for (uint64_t k = 0; k < usable; ++k) {
    const libpak::Entry& e = dir.entries[k];
    const uint64_t slot = 32 + 64 * k;
    FUZZ_CHECK(e.index == k, "entry index");
    FUZZ_CHECK(e.rawLength <= 23, "name longer than its field");
    FUZZ_CHECK(std::string(e.RawName()) == Name(prefix, slot), "entry name");
    FUZZ_CHECK(e.offset == I32(prefix, slot + 32), "data offset");
    FUZZ_CHECK(e.storedSize == I32(prefix, slot + 24), "stored size");
    if (e.storedSize != 0) {
      FUZZ_CHECK(e.sizeKnown && e.size == e.storedSize, "stored size used as the size");
    } else if (slot + 64 + 36 <= available) {
      const int32_t next = I32(prefix, slot + 64 + 32);
      FUZZ_CHECK(e.sizeKnown, "derived size with the next slot there");
      FUZZ_CHECK(e.size == static_cast<int32_t>(static_cast<uint32_t>(next) - static_cast<uint32_t>(e.offset)),
                 "derived size");
    } else {
      FUZZ_CHECK(!e.sizeKnown, "derived size without the next slot");
    }
    if (e.InFile(fileSize)) {
      FUZZ_CHECK(e.offset >= 0 && e.size >= 0 && static_cast<uint64_t>(e.End()) <= fileSize,
                 "an entry said to lie in the file does not");
    }
  }
}

bool SameEntry(const libpak::Entry& a, const libpak::Entry& b) {
  return a.index == b.index && a.RawName() == b.RawName() && a.offset == b.offset &&
         a.storedSize == b.storedSize && a.size == b.size && a.sizeKnown == b.sizeKnown;
}

bool SameDirectory(const libpak::Directory& a, const libpak::Directory& b) {
  if (a.isPak != b.isPak || a.fileSize != b.fileSize || a.entryCount != b.entryCount ||
      a.problems != b.problems || a.entries.size() != b.entries.size())
    return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (!SameEntry(a.entries[i], b.entries[i])) return false;
  return true;
}

// A file in memory; reads come back in pieces of at most `piece` bytes.
class MemoryIo final : public pakx::io::Io {
 public:
  MemoryIo(const Bytes& file, std::size_t piece) : file_(file), piece_(piece) {}
  uint64_t bytesRead = 0;

  int OpenRead(const std::string&, pakx::io::Handle*) override { return ENOSYS; }
  int Stat(pakx::io::Handle, uint64_t* size, pakx::io::FileId*) override {
    *size = file_.size();
    return 0;
  }
  int ReadAt(pakx::io::Handle h, void* buf, std::size_t n, uint64_t offset, std::size_t* done) override {
    FUZZ_CHECK(h == kArchive, "read from another handle");
    const std::size_t there = offset < file_.size() ? file_.size() - offset : 0;
    *done = std::min({n, there, piece_});
    if (*done) std::memcpy(buf, file_.data() + offset, *done);
    bytesRead += *done;
    return 0;
  }
  int Write(pakx::io::Handle, const void*, std::size_t, std::size_t*) override { FUZZ_FAIL("write"); }
  int CopyRange(pakx::io::Handle, uint64_t, pakx::io::Handle, std::size_t, std::size_t*) override {
    FUZZ_FAIL("copy");
  }
  int SendFile(pakx::io::Handle, uint64_t, pakx::io::Handle, std::size_t, std::size_t*) override {
    FUZZ_FAIL("copy");
  }
  int Close(pakx::io::Handle) override { FUZZ_FAIL("the reader closed the archive"); }
  int MakeDir(const std::string&) override { FUZZ_FAIL("make folder"); }
  int OpenDir(const std::string&, pakx::io::Handle*) override { FUZZ_FAIL("open folder"); }
  int CloseDir(pakx::io::Handle) override { FUZZ_FAIL("close folder"); }
  int StatAt(pakx::io::Handle, const std::string&, pakx::io::FileId*) override { FUZZ_FAIL("stat"); }
  int CreateAt(pakx::io::Handle, const std::string&, pakx::io::Handle*) override { FUZZ_FAIL("create"); }
  int RenameAt(pakx::io::Handle, const std::string&, const std::string&) override { FUZZ_FAIL("rename"); }
  int UnlinkAt(pakx::io::Handle, const std::string&) override { FUZZ_FAIL("unlink"); }
  int StdHandle(pakx::io::StdStream, pakx::io::Handle*) override { FUZZ_FAIL("standard stream"); }
  bool IsTerminal(pakx::io::Handle) override { return false; }

  static constexpr pakx::io::Handle kArchive = 7;

 private:
  const Bytes& file_;
  std::size_t piece_;
};

libpak::Directory Parse(const Bytes& prefix, uint64_t fileSize) {
  // An exact copy, so that ASan sees any byte read past the prefix.
  const std::unique_ptr<unsigned char[]> exact(new unsigned char[std::max<std::size_t>(prefix.size(), 1)]);
  if (!prefix.empty()) std::memcpy(exact.get(), prefix.data(), prefix.size());
  return libpak::ParseDirectory(std::span<const unsigned char>(exact.get(), prefix.size()), fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes file(data, data + size);
  const libpak::Directory whole = Parse(file, file.size());
  CheckAgainstBytes(whole, file, file.size());

  // Only the start of the file: the entries it holds are those of the whole.
  for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0, std::min<std::size_t>(size, 100)}) {
    const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    const libpak::Directory part = Parse(prefix, file.size());
    CheckAgainstBytes(part, prefix, file.size());
    FUZZ_CHECK(part.entries.size() <= whole.entries.size(), "a prefix gave more entries");
    for (std::size_t i = 0; i < part.entries.size(); ++i) {
      const libpak::Entry &p = part.entries[i], &w = whole.entries[i];
      // Only a derived size may be missing from a prefix.
      FUZZ_CHECK(p.index == w.index && p.RawName() == w.RawName() && p.offset == w.offset &&
                     p.storedSize == w.storedSize,
                 "a prefix decoded an entry differently");
      if (p.sizeKnown) FUZZ_CHECK(w.sizeKnown && p.size == w.size, "a prefix derived another size");
    }
  }

  // Through the seam: one read for a directory that fits the first read,
  // and the same result whatever pieces the reads come back in.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    MemoryIo io(file, piece);
    libpak::Directory read;
    FUZZ_CHECK(pakx::ReadDirectory(io, MemoryIo::kArchive, file.size(), &read) == 0, "read failed");
    FUZZ_CHECK(SameDirectory(read, whole), "reading through the seam differs from parsing the bytes");
    FUZZ_CHECK(io.bytesRead <= file.size(), "the directory was read more than once");
  }

  // A directory longer than the first read: the same header and count
  // with the rest of the file blank, so that the reader needs a second read.
  if (size >= 8) {
    Bytes big(file);
    big.resize(64 * 1024 + 64 * 4 + size, 0);
    MemoryIo io(big, std::size_t{1} << 20);
    libpak::Directory read;
    FUZZ_CHECK(pakx::ReadDirectory(io, MemoryIo::kArchive, big.size(), &read) == 0, "read failed");
    FUZZ_CHECK(SameDirectory(read, Parse(big, big.size())), "a second read differs from parsing the bytes");
  }
  return 0;
}
