/*
 * Builds the framing bytes of a stored zip, while the member data itself never passes through
 * here. Each Member call returns a local header and records where it starts; Finish turns those
 * records into the central directory and end records. Both rely on one running byte count, so the
 * caller must output every returned piece and exactly the announced data bytes, in call order.
 */
#include "web/stored_zip.h"

#include <array>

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

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Low half first, so the bytes are little-endian on any host: kLocalSig comes out as 50 4B 03 04.
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// Seconds are halved to fit five bits, so odd ones round down: 13:45:31 packs as 13, 45, 15,
// giving 0x6DAF. The year has seven bits, hence the cap at 1980 + 127.
DosTime ToDosTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return {};  // the format starts in 1980
  if (year > 2107) year = 2107;
  return {static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
          static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day)};
}

std::string StoredZip::Member(const std::string& name, uint32_t crc, uint32_t size) {
  // Must run before written_ advances, since the offset is that of this header's first byte.
  records_.push_back({name, crc, size, written_});
  // Sizes fit 32 bits (an entry is below 2 GiB), so the local header never
  // needs a zip64 field; the offset lives only in the central directory.
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, kVersion);
  Put16(h, kUtf8Names);
  Put16(h, 0);  // stored
  Put16(h, when_.time);
  Put16(h, when_.date);
  Put32(h, crc);
  Put32(h, size);
  Put32(h, size);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);
  h += name;
  written_ += h.size() + uint64_t{size};
  return h;
}

std::string StoredZip::Finish() {
  const uint64_t directoryOffset = written_;
  std::string d;
  for (const Record& r : records_) {
    // An offset equal to kMax32 also counts as far, because that value in the classic field means
    // "look in the zip64 extra".
    const bool far = alwaysZip64_ || r.offset >= kMax32;
    Put32(d, kCentralSig);
    Put16(d, kMadeByUnix | (far ? kVersion64 : kVersion));
    Put16(d, far ? kVersion64 : kVersion);
    Put16(d, kUtf8Names);
    Put16(d, 0);
    Put16(d, when_.time);
    Put16(d, when_.date);
    Put32(d, r.crc);
    Put32(d, r.size);
    Put32(d, r.size);
    Put16(d, static_cast<uint16_t>(r.name.size()));
    // 2 bytes of id, 2 of length and the 8-byte offset.
    Put16(d, far ? 12 : 0);  // extra field length
    Put16(d, 0);             // comment
    Put16(d, 0);             // disk
    Put16(d, 0);             // internal attributes
    Put32(d, 0100644u << 16);  // a regular file, rw-r--r--
    Put32(d, far ? kMax32 : static_cast<uint32_t>(r.offset));
    d += r.name;
    if (far) {
      Put16(d, kZip64Extra);
      Put16(d, 8);
      Put64(d, r.offset);
    }
  }
  const uint64_t count = records_.size();
  // Taken before the end records are appended to d, which would inflate it.
  const uint64_t directorySize = d.size();
  const bool zip64 = alwaysZip64_ || count >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32;
  if (zip64) {
    const uint64_t end64Offset = directoryOffset + directorySize;
    Put32(d, kEnd64Sig);
    // The 56-byte record less its signature and this field, 4 + 8 bytes.
    Put64(d, 44);  // size of the rest of this record
    Put16(d, kMadeByUnix | kVersion64);
    Put16(d, kVersion64);
    Put32(d, 0);
    Put32(d, 0);
    Put64(d, count);
    Put64(d, count);
    Put64(d, directorySize);
    Put64(d, directoryOffset);
    Put32(d, kLocator64Sig);
    Put32(d, 0);
    Put64(d, end64Offset);
    Put32(d, 1);  // disks
  }
  Put32(d, kEndSig);
  Put16(d, 0);
  Put16(d, 0);
  Put16(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  Put16(d, zip64 ? kMax16 : static_cast<uint16_t>(count));
  Put32(d, zip64 ? kMax32 : static_cast<uint32_t>(directorySize));
  Put32(d, zip64 ? kMax32 : static_cast<uint32_t>(directoryOffset));
  Put16(d, 0);
  written_ += d.size();
  records_.clear();
  return d;
}

}  // namespace gmeweb
