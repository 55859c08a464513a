// Ogg pages: the layout, read from bytes at hand or gathered from blocks
// fed in any sizes, and written with their CRC.
//
//   0   "OggS"          4   version (0)      5   flags
//   6   granule (8)    14   serial (4)      18   sequence (4)
//   22  CRC (4)        26   segment count   27   one lacing value per segment
//   then the body: the segments, each as long as its lacing value. A
//   packet ends with the first segment shorter than 255 bytes.
// The CRC (crc32.h's OggCrc) covers the whole page with its own field as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace libpak {

inline constexpr std::size_t kOggVersionAt = 4;
inline constexpr std::size_t kOggFlagsAt = 5;
inline constexpr std::size_t kOggGranuleAt = 6;
inline constexpr std::size_t kOggSerialAt = 14;
inline constexpr std::size_t kOggSequenceAt = 18;
inline constexpr std::size_t kOggCrcAt = 22;
inline constexpr std::size_t kOggSegmentsAt = 26;
inline constexpr std::size_t kOggHeaderSize = 27;  // before the lacing values
// A page header with 255 lacing values, and the longest page.
inline constexpr std::size_t kOggMaxPageHeader = kOggHeaderSize + 255;
inline constexpr std::size_t kOggMaxPage = kOggMaxPageHeader + 255 * 255;

// Flags: the page goes on with a packet the page before left open; the
// first page of a stream; its last.
inline constexpr unsigned char kOggContinued = 0x01, kOggFirst = 0x02, kOggLast = 0x04;
// The granule of a page on which no packet ends.
inline constexpr uint64_t kOggNoGranule = ~uint64_t{0};

struct OggPage {
  std::size_t at = 0;        // where it starts in the bytes read
  std::size_t segments = 0;  // lacing values
  std::size_t length = 0;    // header, lacing values and body
  unsigned char version = 0, flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0, sequence = 0, crc = 0;
  std::size_t HeaderSize() const { return kOggHeaderSize + segments; }
};

enum class OggRead {
  Ok,
  Short,  // the bytes end before the page (or its header) does
  Bad,    // no page starts there ("OggS"), or ReadOggPage's checks fail
};

// The header at `at` of `bytes` and the page's length, once its lacing
// values are there; neither the version, the CRC nor the body checked.
OggRead ReadOggPageHeader(std::span<const unsigned char> bytes, std::size_t at, OggPage* page);
// A whole page at `at`: version 0 and a CRC that matches.
OggRead ReadOggPage(std::span<const unsigned char> bytes, std::size_t at, OggPage* page);

// The CRC a whole page should carry (its own CRC field counted as zero).
uint32_t OggPageCrc(std::span<const unsigned char> page);

// A page at a time out of bytes fed in blocks of any size: Feed takes
// what the page lacks, up to its end; once Whole() (or NotAPage()), Page()
// is the page's bytes, and Next() starts the next one where it ended.
class OggPageGatherer {
 public:
  // Takes bytes up to the end of the current page; returns how many.
  std::size_t Feed(std::span<const unsigned char> bytes);
  bool Whole() const;
  // Its first 27 bytes are in and do not start with "OggS".
  bool NotAPage() const;
  std::span<const unsigned char> Page() const { return page_; }
  uint64_t At() const { return at_; }  // where the current page starts in the bytes fed
  void Next();

 private:
  std::size_t Wanted() const;
  std::vector<unsigned char> page_;
  uint64_t at_ = 0;
};

// The header of a page: what AppendOggPage writes before the lacing values.
struct OggPageFields {
  unsigned char flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0, sequence = 0;
};
// Appends a page of version 0 with these lacing values (at most 255) and
// body (their sum), and its CRC.
void AppendOggPage(std::vector<unsigned char>& out, const OggPageFields& fields,
                   std::span<const unsigned char> lacing, std::span<const unsigned char> body);

// `page`: bytes from where a page should start (up to kOggMaxPageHeader).
// Returns the page's whole length, or 0 when no Ogg page header is there.
// For a page of stream `serial`, *header is its header with the sequence
// number moved by `renumber` and the CRC made to match the unchanged body;
// for any other page *header is left empty (copy the page as it is).
std::size_t RenumberOggPage(std::span<const unsigned char> page, uint32_t serial, int64_t renumber,
                            std::vector<unsigned char>* header);

}  // namespace libpak
