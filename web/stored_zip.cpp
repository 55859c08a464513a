/*
 * Builds the framing of a zip archive whose member data is supplied by the caller. Each Member
 * call returns a local header and records the member's CRC, size and offset; the caller outputs
 * that header and then exactly the announced number of data bytes. Finish turns the records into
 * the central directory and end records. Both rely on written_, a running offset that counts data
 * this class never sees, so pieces must be output in call order with nothing between them.
 */
#include "web/stored_zip.h"

#include <array>

#include "libpak/bytes.h"

namespace gmeweb {

namespace {

// Zip record signatures and field values.
constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr uint16_t kVersion = 20, kVersion64 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kUtf8Names = 1 << 11;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

}  // namespace

DosTime ToDosTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return {};  // the format starts in 1980
  // The year has seven bits, so 2107 (1980 + 127) is the last that fits.
  if (year > 2107) year = 2107;
  // Seconds are halved to fit five bits: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, and
  // 13:45:31 gives the same.
  return {static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
          static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day)};
}

std::string StoredZip::Member(const std::string& name, uint32_t crc, uint32_t size) {
  // Must run before written_ advances, as the offset has to point at this member's local header.
  records_.push_back({name, crc, size, written_});
  // Sizes fit 32 bits (an entry is below 2 GiB), so the local header never
  // needs a zip64 field; the offset lives only in the central directory.
  std::string h;
  libpak::AppendU32LE(h, kLocalSig);
  libpak::AppendU16LE(h, kVersion);
  libpak::AppendU16LE(h, kUtf8Names);
  libpak::AppendU16LE(h, 0);  // stored
  libpak::AppendU16LE(h, when_.time);
  libpak::AppendU16LE(h, when_.date);
  libpak::AppendU32LE(h, crc);
  libpak::AppendU32LE(h, size);
  libpak::AppendU32LE(h, size);
  libpak::AppendU16LE(h, static_cast<uint16_t>(name.size()));
  libpak::AppendU16LE(h, 0);
  h += name;
  // Counts the data before it is output: a 5-byte name makes a 35-byte header, so with 100 bytes
  // of data the next member starts 135 further on.
  written_ += h.size() + uint64_t{size};
  return h;
}

std::string StoredZip::Finish() {
  const uint64_t directoryOffset = written_;
  std::string d;
  for (const Record& r : records_) {
    // The test is >= because the all-ones value itself marks an offset held in the zip64 extra
    // field.
    const bool far = alwaysZip64_ || r.offset >= kMax32;
    libpak::AppendU32LE(d, kCentralSig);
    libpak::AppendU16LE(d, kMadeByUnix | (far ? kVersion64 : kVersion));
    libpak::AppendU16LE(d, far ? kVersion64 : kVersion);
    libpak::AppendU16LE(d, kUtf8Names);
    libpak::AppendU16LE(d, 0);
    libpak::AppendU16LE(d, when_.time);
    libpak::AppendU16LE(d, when_.date);
    libpak::AppendU32LE(d, r.crc);
    libpak::AppendU32LE(d, r.size);
    libpak::AppendU32LE(d, r.size);
    libpak::AppendU16LE(d, static_cast<uint16_t>(r.name.size()));
    // Two bytes of tag, two of length and the 8-byte offset.
    libpak::AppendU16LE(d, far ? 12 : 0);  // extra field length
    libpak::AppendU16LE(d, 0);             // comment
    libpak::AppendU16LE(d, 0);             // disk
    libpak::AppendU16LE(d, 0);             // internal attributes
    libpak::AppendU32LE(d, 0100644u << 16);  // a regular file, rw-r--r--
    libpak::AppendU32LE(d, far ? kMax32 : static_cast<uint32_t>(r.offset));
    d += r.name;
    if (far) {
      libpak::AppendU16LE(d, kZip64Extra);
      libpak::AppendU16LE(d, 8);
      libpak::AppendU64LE(d, r.offset);
    }
  }
  const uint64_t count = records_.size();
  // Taken before the end records are appended to d, which are not part of the directory size.
  const uint64_t directorySize = d.size();
  const bool zip64 = alwaysZip64_ || count >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32;
  if (zip64) {
    const uint64_t end64Offset = directoryOffset + directorySize;
    libpak::AppendU32LE(d, kEnd64Sig);
    libpak::AppendU64LE(d, 44);  // size of the rest of this record
    libpak::AppendU16LE(d, kMadeByUnix | kVersion64);
    libpak::AppendU16LE(d, kVersion64);
    libpak::AppendU32LE(d, 0);
    libpak::AppendU32LE(d, 0);
    libpak::AppendU64LE(d, count);
    libpak::AppendU64LE(d, count);
    libpak::AppendU64LE(d, directorySize);
    libpak::AppendU64LE(d, directoryOffset);
    libpak::AppendU32LE(d, kLocator64Sig);
    libpak::AppendU32LE(d, 0);
    libpak::AppendU64LE(d, end64Offset);
    libpak::AppendU32LE(d, 1);  // disks
  }
  libpak::AppendU32LE(d, kEndSig);
  libpak::AppendU16LE(d, 0);
  libpak::AppendU16LE(d, 0);
  // All-ones values send the reader to the zip64 record.
  libpak::AppendU16LE(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  libpak::AppendU16LE(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  libpak::AppendU32LE(d, zip64 ? kMax32 : static_cast<uint32_t>(directorySize));
  libpak::AppendU32LE(d, zip64 ? kMax32 : static_cast<uint32_t>(directoryOffset));
  libpak::AppendU16LE(d, 0);
  written_ += d.size();
  records_.clear();
  return d;
}

}  // namespace gmeweb
