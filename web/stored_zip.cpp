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
  if (year > 2107) year = 2107;
  return {static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
          static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day)};
}

std::string StoredZip::Member(const std::string& name, uint32_t crc, uint32_t size) {
  records_.push_back({name, crc, size, written_});
  // Sizes fit 32 bits (an entry is below 2 GiB), so the local header never
  // needs a zip64 field; the offset lives only in the central directory.
  std::string h;
  pak::AppendU32LE(h, kLocalSig);
  pak::AppendU16LE(h, kVersion);
  pak::AppendU16LE(h, kUtf8Names);
  pak::AppendU16LE(h, 0);  // stored
  pak::AppendU16LE(h, when_.time);
  pak::AppendU16LE(h, when_.date);
  pak::AppendU32LE(h, crc);
  pak::AppendU32LE(h, size);
  pak::AppendU32LE(h, size);
  pak::AppendU16LE(h, static_cast<uint16_t>(name.size()));
  pak::AppendU16LE(h, 0);
  h += name;
  written_ += h.size() + uint64_t{size};
  return h;
}

std::string StoredZip::Finish() {
  const uint64_t directoryOffset = written_;
  std::string d;
  for (const Record& r : records_) {
    const bool far = alwaysZip64_ || r.offset >= kMax32;
    pak::AppendU32LE(d, kCentralSig);
    pak::AppendU16LE(d, kMadeByUnix | (far ? kVersion64 : kVersion));
    pak::AppendU16LE(d, far ? kVersion64 : kVersion);
    pak::AppendU16LE(d, kUtf8Names);
    pak::AppendU16LE(d, 0);
    pak::AppendU16LE(d, when_.time);
    pak::AppendU16LE(d, when_.date);
    pak::AppendU32LE(d, r.crc);
    pak::AppendU32LE(d, r.size);
    pak::AppendU32LE(d, r.size);
    pak::AppendU16LE(d, static_cast<uint16_t>(r.name.size()));
    pak::AppendU16LE(d, far ? 12 : 0);  // extra field length
    pak::AppendU16LE(d, 0);             // comment
    pak::AppendU16LE(d, 0);             // disk
    pak::AppendU16LE(d, 0);             // internal attributes
    pak::AppendU32LE(d, 0100644u << 16);  // a regular file, rw-r--r--
    pak::AppendU32LE(d, far ? kMax32 : static_cast<uint32_t>(r.offset));
    d += r.name;
    if (far) {
      pak::AppendU16LE(d, kZip64Extra);
      pak::AppendU16LE(d, 8);
      pak::AppendU64LE(d, r.offset);
    }
  }
  const uint64_t count = records_.size();
  const uint64_t directorySize = d.size();
  const bool zip64 = alwaysZip64_ || count >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32;
  if (zip64) {
    const uint64_t end64Offset = directoryOffset + directorySize;
    pak::AppendU32LE(d, kEnd64Sig);
    pak::AppendU64LE(d, 44);  // size of the rest of this record
    pak::AppendU16LE(d, kMadeByUnix | kVersion64);
    pak::AppendU16LE(d, kVersion64);
    pak::AppendU32LE(d, 0);
    pak::AppendU32LE(d, 0);
    pak::AppendU64LE(d, count);
    pak::AppendU64LE(d, count);
    pak::AppendU64LE(d, directorySize);
    pak::AppendU64LE(d, directoryOffset);
    pak::AppendU32LE(d, kLocator64Sig);
    pak::AppendU32LE(d, 0);
    pak::AppendU64LE(d, end64Offset);
    pak::AppendU32LE(d, 1);  // disks
  }
  pak::AppendU32LE(d, kEndSig);
  pak::AppendU16LE(d, 0);
  pak::AppendU16LE(d, 0);
  pak::AppendU16LE(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  pak::AppendU16LE(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  pak::AppendU32LE(d, zip64 ? kMax32 : static_cast<uint32_t>(directorySize));
  pak::AppendU32LE(d, zip64 ? kMax32 : static_cast<uint32_t>(directoryOffset));
  pak::AppendU16LE(d, 0);
  written_ += d.size();
  records_.clear();
  return d;
}

}  // namespace gmeweb
