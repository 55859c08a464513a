// A zip archive of stored (uncompressed) members, written as separate
// pieces so the page can put each member's data between them straight
// from the file: local header, data, local header, data, ..., then the
// central directory. Zip64 records are added where an offset, the member
// count or the directory outgrows the classic fields, so entries that
// share their data may add up to more than 4 GiB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libpak/crc32.h"

namespace gmeweb {

// CRC-32 (ISO-HDLC, as zip uses it), fed in pieces: start with 0.
using libpak::Crc32;

// MS-DOS date and time fields of a local time.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0x21;  // 1980-01-01
};
DosTime ToDosTime(int year, int month, int day, int hour, int minute, int second);

class StoredZip {
 public:
  explicit StoredZip(DosTime when, bool alwaysZip64 = false) : when_(when), alwaysZip64_(alwaysZip64) {}

  // The local header of the next member (`name` in UTF-8); its `size`
  // bytes of data follow it in the output.
  std::string Member(const std::string& name, uint32_t crc, uint32_t size);
  // The central directory and end records; nothing may follow.
  std::string Finish();
  // Bytes written so far, data included.
  uint64_t Size() const { return written_; }

 private:
  struct Record {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint64_t offset;
  };
  DosTime when_;
  bool alwaysZip64_;
  uint64_t written_ = 0;
  std::vector<Record> records_;
};

}  // namespace gmeweb
