// Reading a zip of stored members (a mod file), strictly. Pure: the caller
// reads the bytes asked for. The central directory decides what the zip
// holds; each member's local header must agree with it.
//
// Refused, each by the member's name where there is one: no end record, or
// one that does not end the file; a zip of several disks; a central
// directory outside the file or cut short; a member that is encrypted or
// compressed (a mod's tracks are stored); a name with a backslash, a
// leading '/', a drive letter, an empty, "." or ".." part, or a control
// character, or that is not UTF-8; two members whose names are equal
// ignoring case; sizes that differ between the central directory and the
// local header, or a compressed size other than the size; data outside the
// file, inside the central directory or overlapping another member's. A
// member with a data descriptor (bit 3) is read by the central directory's
// sizes and CRC, which its local header may leave zero. Zip64 sizes,
// offsets and counts are read. Folders (names ending in '/', no data) are
// skipped. The CRC-32 of the data is the caller's to check: it reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace libpak {

struct ZipMember {
  std::string name;       // UTF-8, '/' between folders
  uint32_t crc = 0;       // from the central directory
  uint64_t size = 0;
  uint64_t header = 0;    // offset of the local header
  uint64_t data = 0;      // offset of the data, once the local header is read
};

// The end of a zip: where its central directory is.
struct ZipEnd {
  std::string problem;     // "" when found
  bool zip64 = false;      // the zip64 end record is to be read first (at zip64At, 56 bytes)
  uint64_t zip64At = 0;
  uint64_t directory = 0;  // offset of the central directory
  uint64_t directorySize = 0;
  uint64_t count = 0;
};

// How many bytes of the file's end ParseZipEnd wants: the end record, its
// longest comment and the zip64 locator before it.
inline constexpr uint64_t kZipTailWanted = 22 + 65535 + 20;
inline constexpr uint64_t kZip64EndSize = 56;

// `tail`: the last bytes of a file of `fileSize` bytes (at most
// kZipTailWanted; all of them when the file is shorter).
ZipEnd ParseZipEnd(std::span<const unsigned char> tail, uint64_t fileSize);
// The zip64 end record at end.zip64At fills in where the directory is.
void ParseZip64End(std::span<const unsigned char> record, uint64_t fileSize, ZipEnd* end);

struct ZipListing {
  std::vector<std::string> problems;  // every one; nothing is to be read when there is any
  std::vector<ZipMember> members;     // in directory order, folders left out
};

// `directory`: the end.directorySize bytes at end.directory.
ZipListing ParseZipDirectory(std::span<const unsigned char> directory, const ZipEnd& end, uint64_t fileSize);

// A local header is at most this long: 30 bytes, the name and the extra field.
inline constexpr uint64_t kZipLocalHeaderMax = 30 + 65535 + 65535;

// `bytes`: the file from m->header on, at least 30 bytes plus its name and
// extra field (fewer when the file ends first). Sets m->data; "" or the
// problem.
std::string ParseZipLocalHeader(std::span<const unsigned char> bytes, uint64_t fileSize, uint64_t directory,
                                ZipMember* m);

// Data ranges that overlap one another or the central directory, after
// every local header was read: "" or the problem.
std::string ZipOverlaps(const std::vector<ZipMember>& members, const ZipEnd& end);

}  // namespace libpak
