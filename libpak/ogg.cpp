/*
 * Parses, checks and builds Ogg pages in memory. ReadOggPageHeader is the base: ReadOggPage adds
 * the checks that the body is there and the CRC is right, and RenumberOggPage uses it to patch a
 * header without touching the body. OggPageGatherer collects one page from pieces of any length:
 * Feed() until Whole(), use the page, then Next() before the remaining bytes are fed.
 */
#include "libpak/ogg.h"

#include <algorithm>

#include "libpak/bytes.h"
#include "libpak/crc32.h"

namespace libpak {

// Short means that more bytes could still make a page, Bad that they cannot. The body may lie past
// the end of `b`; p->length is set only on Ok.
OggRead ReadOggPageHeader(std::span<const unsigned char> b, std::size_t at, OggPage* p) {
  if (at > b.size() || b.size() - at < kOggHeaderSize) return OggRead::Short;
  if (!libpak::HasTag(b, at, "OggS")) return OggRead::Bad;
  const unsigned char* h = b.data() + at;
  p->at = at;
  p->version = h[kOggVersionAt];
  p->flags = h[kOggFlagsAt];
  p->granule = libpak::ReadU64LE(h + kOggGranuleAt);
  p->serial = libpak::ReadU32LE(h + kOggSerialAt);
  p->sequence = libpak::ReadU32LE(h + kOggSequenceAt);
  p->crc = libpak::ReadU32LE(h + kOggCrcAt);
  p->segments = h[kOggSegmentsAt];
  if (b.size() - at < p->HeaderSize()) return OggRead::Short;
  std::size_t body = 0;
  for (std::size_t i = 0; i < p->segments; ++i) body += h[kOggHeaderSize + i];
  p->length = p->HeaderSize() + body;
  return OggRead::Ok;
}

OggRead ReadOggPage(std::span<const unsigned char> b, std::size_t at, OggPage* p) {
  // Another version is no page even before its lacing values are there.
  if (at <= b.size() && b.size() - at >= kOggHeaderSize && b[at + kOggVersionAt] != 0) return OggRead::Bad;
  const OggRead r = ReadOggPageHeader(b, at, p);
  if (r != OggRead::Ok) return r;
  if (b.size() - at < p->length) return OggRead::Short;
  return OggPageCrc(b.subspan(at, p->length)) == p->crc ? OggRead::Ok : OggRead::Bad;
}

uint32_t OggPageCrc(std::span<const unsigned char> page) {
  // The CRC is defined with its own field as zeros, so these bytes stand in for it; the mins keep
  // a page that ends early in bounds.
  static constexpr unsigned char kZero[4] = {};
  const std::size_t head = std::min(page.size(), kOggCrcAt);
  const std::size_t zeros = std::min(page.size(), kOggCrcAt + 4) - head;
  const uint32_t crc = OggCrc(std::span(kZero, zeros), OggCrc(page.first(head)));
  return OggCrc(page.subspan(head + zeros), crc);
}

// Grows in stages as bytes arrive: the fixed 27 bytes, then the lacing values, then the body.
// Three segments of 255, 255 and 10 give 27, 30 and 550. After a wrong tag it stays at the first
// stage, so Feed takes no more.
std::size_t OggPageGatherer::Wanted() const {
  std::size_t want = kOggHeaderSize;
  if (page_.size() < want || NotAPage()) return want;
  want += page_[kOggSegmentsAt];
  if (page_.size() < want) return want;
  for (std::size_t i = 0; i < page_[kOggSegmentsAt]; ++i) want += page_[kOggHeaderSize + i];
  return want;
}

std::size_t OggPageGatherer::Feed(std::span<const unsigned char> bytes) {
  std::size_t took = 0;
  while (took < bytes.size() && page_.size() < Wanted()) {
    const std::size_t n = std::min(bytes.size() - took, Wanted() - page_.size());
    page_.insert(page_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(took),
                 bytes.begin() + static_cast<std::ptrdiff_t>(took + n));
    took += n;
  }
  return took;
}

bool OggPageGatherer::NotAPage() const {
  return page_.size() >= kOggHeaderSize && !libpak::HasTag(page_, 0, "OggS");
}

bool OggPageGatherer::Whole() const { return !NotAPage() && page_.size() == Wanted(); }

void OggPageGatherer::Next() {
  at_ += page_.size();
  page_.clear();
}

void AppendOggPage(std::vector<unsigned char>& out, const OggPageFields& f, std::span<const unsigned char> lacing,
                   std::span<const unsigned char> body) {
  const std::size_t start = out.size();
  libpak::AppendText(out, "OggS");
  out.push_back(0);
  out.push_back(f.flags);
  libpak::AppendU64LE(out, f.granule);
  libpak::AppendU32LE(out, f.serial);
  libpak::AppendU32LE(out, f.sequence);
  libpak::AppendU32LE(out, 0);
  // The count is one byte, so there can be at most 255 lacing values, and they must add up to
  // body.size(); both are the caller's to keep.
  out.push_back(static_cast<unsigned char>(lacing.size()));
  out.insert(out.end(), lacing.begin(), lacing.end());
  out.insert(out.end(), body.begin(), body.end());
  libpak::WriteU32LE(out.data() + start + kOggCrcAt, OggPageCrc(std::span(out).subspan(start)));
}

std::size_t RenumberOggPage(std::span<const unsigned char> page, uint32_t serial, int64_t renumber,
                            std::vector<unsigned char>* header) {
  header->clear();
  OggPage p;
  if (ReadOggPageHeader(page, 0, &p) != OggRead::Ok || p.version != 0) return 0;
  // An empty `header` with a length above 0 means that the page needs no change.
  if (p.serial != serial || renumber == 0) return p.length;
  header->assign(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(p.HeaderSize()));
  // Wraps modulo 2^32, so a negative renumber counts down: -1 turns 5 into 4.
  const uint32_t now = p.sequence + static_cast<uint32_t>(renumber);
  // The CRC is linear: the change of the four sequence bytes moves it by
  // the CRC of the change carried past the rest of the page.
  unsigned char change[4];
  libpak::WriteU32LE(change, p.sequence ^ now);
  // The body is not summed again, so a page whose CRC was wrong before stays wrong.
  const uint32_t crc = p.crc ^ OggCrcAppendZeros(OggCrc(change), p.length - kOggSequenceAt - 4);
  libpak::WriteU32LE(header->data() + kOggSequenceAt, now);
  libpak::WriteU32LE(header->data() + kOggCrcAt, crc);
  return p.length;
}

}  // namespace libpak
