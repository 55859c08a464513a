#include "libpak/track_tags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "libpak/names.h"
#include "libpak/pak_format.h"

namespace pakx {

namespace {

using Bytes = std::vector<unsigned char>;

// Ogg page header: "OggS", version, flags, granule (8), serial (4),
// sequence (4), CRC (4), segment count, then one lacing byte per segment.
constexpr std::size_t kFlags = 5;
constexpr std::size_t kGranule = 6;
constexpr std::size_t kSerial = 14;
constexpr std::size_t kSequence = 18;
constexpr std::size_t kCrc = 22;
constexpr std::size_t kSegments = 26;
constexpr std::size_t kHeader = 27;
constexpr unsigned char kContinued = 0x01, kFirst = 0x02, kLast = 0x04;

bool Is(std::span<const unsigned char> bytes, std::size_t at, const char* tag, std::size_t n) {
  return at + n <= bytes.size() && std::memcmp(bytes.data() + at, tag, n) == 0;
}

void PutU32LE(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutU32BE(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void SetU32LE(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutText(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Products of polynomials modulo Ogg's CRC polynomial, bit 31 the highest
// power: the CRC of a message followed by n zero bytes is its CRC times
// x^(8n), so a change of four bytes of a page moves its CRC by an amount
// that depends on the page's length alone, not on its body.
uint32_t MulMod(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; --i) {
    r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    if ((b >> i) & 1) r ^= a;
  }
  return r;
}
uint32_t XPow8(uint64_t n) {  // x^(8n), from the powers x^(8 * 2^i) worked out once
  static const std::array<uint32_t, 64> powers = [] {
    std::array<uint32_t, 64> p{};
    p[0] = 0x100;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = MulMod(p[i - 1], p[i - 1]);
    return p;
  }();
  uint32_t result = 1;
  for (std::size_t i = 0; n != 0; n >>= 1, ++i)
    if (n & 1) result = MulMod(result, powers[i]);
  return result;
}

struct Page {
  std::size_t at = 0, length = 0, segments = 0;
  unsigned char flags = 0;
  uint32_t serial = 0, sequence = 0;
};

enum class PageRead { Ok, Short, Bad };

// A whole page with a good CRC at `at` of `b`.
PageRead ReadPage(std::span<const unsigned char> b, std::size_t at, Page* p) {
  if (at + kHeader > b.size()) return PageRead::Short;
  if (!Is(b, at, "OggS", 4) || b[at + 4] != 0) return PageRead::Bad;
  p->at = at;
  p->segments = b[at + kSegments];
  if (at + kHeader + p->segments > b.size()) return PageRead::Short;
  std::size_t body = 0;
  for (std::size_t i = 0; i < p->segments; ++i) body += b[at + kHeader + i];
  p->length = kHeader + p->segments + body;
  if (at + p->length > b.size()) return PageRead::Short;
  p->flags = b[at + kFlags];
  p->serial = pak::ReadU32LE(b.data() + at + kSerial);
  p->sequence = pak::ReadU32LE(b.data() + at + kSequence);
  uint32_t crc = OggCrc(b.subspan(at, kCrc));
  static constexpr unsigned char kZero[4] = {};
  crc = OggCrc(kZero, crc);
  crc = OggCrc(b.subspan(at + kCrc + 4, p->length - kCrc - 4), crc);
  return crc == pak::ReadU32LE(b.data() + at + kCrc) ? PageRead::Ok : PageRead::Bad;
}

// The header of a Vorbis stream as far as it was asked for: the
// identification page, and the pages after it up to the end of packet
// `packets` (1: the comments, 2: the setup too).
struct OggHeader {
  Page first;
  std::vector<Page> pages;
  std::vector<Bytes> packets;
  uint64_t end = 0;  // just past the last of `pages`
};

// "" when read; else why not, or needHead set when more bytes would tell.
std::string ReadOggHeader(std::span<const unsigned char> head, uint64_t entrySize, std::size_t packets,
                          OggHeader* h, std::size_t* needHead) {
  const auto shortHead = [&]() -> std::string {
    if (head.size() < entrySize && head.size() < kTagHeadLimit) {
      *needHead = static_cast<std::size_t>(std::min<uint64_t>(
          entrySize, std::min<uint64_t>(kTagHeadLimit, std::max<uint64_t>(kTagHeadSize, uint64_t{head.size()} * 4))));
      return "more";
    }
    return head.size() < entrySize ? "the Vorbis headers are longer than " +
                                         std::to_string(kTagHeadLimit / (1024 * 1024)) + " MiB"
                                   : "the Vorbis headers end early";
  };
  switch (ReadPage(head, 0, &h->first)) {
    case PageRead::Short: return shortHead();
    case PageRead::Bad: return "no Ogg page at the start";
    case PageRead::Ok: break;
  }
  uint32_t serial = 0;
  if (!OggVorbisHeader(head, &serial) || !(h->first.flags & kFirst)) return "not an Ogg Vorbis stream";
  // The identification header is alone on its page.
  for (std::size_t i = 0; i + 1 < h->first.segments; ++i)
    if (head[kHeader + i] != 255) return "the identification page holds more than one packet";
  if (h->first.segments == 0 || head[kHeader + h->first.segments - 1] == 255)
    return "the identification page holds more than one packet";
  std::size_t at = h->first.length;
  Bytes packet;
  while (h->packets.size() < packets) {
    Page p;
    switch (ReadPage(head, at, &p)) {
      case PageRead::Short: return shortHead();
      case PageRead::Bad: return "a damaged page among the Vorbis headers";
      case PageRead::Ok: break;
    }
    if (p.serial != serial) return "another stream's page among the Vorbis headers";
    if (h->pages.empty() && (p.flags & kContinued)) return "the comment packet does not start a page";
    std::size_t body = at + kHeader + p.segments;
    for (std::size_t i = 0; i < p.segments; ++i) {
      const std::size_t lace = head[at + kHeader + i];
      if (h->packets.size() == packets) return "an audio packet shares a page with the Vorbis headers";
      packet.insert(packet.end(), head.begin() + static_cast<std::ptrdiff_t>(body),
                    head.begin() + static_cast<std::ptrdiff_t>(body + lace));
      body += lace;
      if (lace < 255) {
        h->packets.push_back(std::move(packet));
        packet.clear();
      }
    }
    h->pages.push_back(p);
    at += p.length;
  }
  h->end = at;
  if (!Is(h->packets[0], 0, "\x03vorbis", 7)) return "the second packet is not Vorbis comments";
  if (packets > 1 && !Is(h->packets[1], 0, "\x05vorbis", 7)) return "the third packet is not a Vorbis setup";
  return "";
}

bool SameKey(std::string_view comment, std::string_view key) {
  const std::size_t eq = comment.find('=');
  if (eq == std::string_view::npos || eq != key.size()) return false;
  for (std::size_t i = 0; i < eq; ++i)
    if (std::toupper(static_cast<unsigned char>(comment[i])) != key[i]) return false;
  return true;
}

Bytes CommentPacket(const VorbisComments& old, const TrackTags& tags) {
  const std::vector<std::string> comments = TaggedComments(old.comments, tags);
  Bytes out;
  PutText(out, "\x03vorbis");
  PutU32LE(out, static_cast<uint32_t>(old.vendor.size()));
  PutText(out, old.vendor);
  PutU32LE(out, static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) {
    PutU32LE(out, static_cast<uint32_t>(c.size()));
    PutText(out, c);
  }
  out.push_back(1);  // framing bit
  return out;
}

// Lays `packets` out on pages of stream `serial` from sequence number
// `sequence`: `pages` of them when they fit (the count the stream had, so
// the later pages keep their numbers), else as few as hold them.
Bytes Paginate(const std::vector<Bytes>& packets, uint32_t serial, uint32_t sequence, std::size_t pages,
               bool lastOfStream, std::size_t* made) {
  std::vector<unsigned char> lacing;
  Bytes body;
  for (const Bytes& p : packets) {
    lacing.insert(lacing.end(), p.size() / 255, 255);
    lacing.push_back(static_cast<unsigned char>(p.size() % 255));
    body.insert(body.end(), p.begin(), p.end());
  }
  const std::size_t fewest = (lacing.size() + 254) / 255;
  if (pages < fewest || pages > lacing.size()) pages = fewest;
  *made = pages;
  Bytes out;
  std::size_t lace = 0, from = 0;
  for (std::size_t n = 0; n < pages; ++n) {
    const std::size_t count = std::min<std::size_t>(255, lacing.size() - lace - (pages - 1 - n));
    const std::size_t start = out.size();
    const bool continued = lace > 0 && lacing[lace - 1] == 255;
    bool ends = false;
    std::size_t size = 0;
    for (std::size_t i = lace; i < lace + count; ++i) {
      size += lacing[i];
      ends = ends || lacing[i] < 255;
    }
    PutText(out, "OggS");
    out.push_back(0);
    out.push_back(static_cast<unsigned char>((continued ? kContinued : 0) | (lastOfStream && n + 1 == pages ? kLast : 0)));
    const uint64_t granule = ends ? 0 : ~uint64_t{0};  // header packets are at granule 0
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(granule >> (8 * i)));
    PutU32LE(out, serial);
    PutU32LE(out, sequence + static_cast<uint32_t>(n));
    PutU32LE(out, 0);
    out.push_back(static_cast<unsigned char>(count));
    out.insert(out.end(), lacing.begin() + static_cast<std::ptrdiff_t>(lace),
               lacing.begin() + static_cast<std::ptrdiff_t>(lace + count));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from),
               body.begin() + static_cast<std::ptrdiff_t>(from + size));
    SetU32LE(out.data() + start + kCrc, OggCrc(std::span(out).subspan(start)));
    lace += count;
    from += size;
  }
  return out;
}

TaggedCopy Failed(std::string why) {
  TaggedCopy t;
  t.error = std::move(why);
  return t;
}

// ---- WAV ----

void PutChunk(Bytes& out, std::string_view id, const Bytes& data) {
  PutText(out, id);
  PutU32LE(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
}

void PutUtf16Frame(Bytes& out, std::string_view id, std::string_view utf8) {
  Bytes text = {1, 0xFF, 0xFE};  // UTF-16 with a byte order mark, little-endian
  for (char32_t c : DecodeUtf8(utf8)) {
    const auto unit = [&](uint32_t u) {
      text.push_back(static_cast<unsigned char>(u));
      text.push_back(static_cast<unsigned char>(u >> 8));
    };
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  PutText(out, id);
  PutU32BE(out, static_cast<uint32_t>(text.size()));
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), text.begin(), text.end());
}

Bytes Id3Tag(const TrackTags& tags) {
  Bytes frames;
  PutUtf16Frame(frames, "TIT2", tags.title);
  PutUtf16Frame(frames, "TALB", tags.album);
  PutUtf16Frame(frames, "TRCK", std::to_string(tags.number) + "/" + std::to_string(tags.total));
  PutUtf16Frame(frames, "TPOS", "1");
  if (!tags.artist.empty()) {
    PutUtf16Frame(frames, "TPE1", tags.artist);
    PutUtf16Frame(frames, "TPE2", tags.artist);
  }
  if (!tags.date.empty()) PutUtf16Frame(frames, "TYER", tags.date);
  for (const std::string& e : tags.extra) {
    // TXXX: a description and a value, here ASCII ("REPLAYGAIN_TRACK_GAIN").
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    Bytes body = {0};  // ISO-8859-1
    PutText(body, e.substr(0, eq));
    body.push_back(0);
    PutText(body, e.substr(eq + 1));
    PutText(frames, "TXXX");
    PutU32BE(frames, static_cast<uint32_t>(body.size()));
    frames.push_back(0);
    frames.push_back(0);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  if (tags.cover) {
    // APIC: text encoding, MIME type, picture type (3, the front cover), an
    // empty description, the image.
    Bytes body = {0};
    PutText(body, tags.cover->mime);
    body.push_back(0);
    body.push_back(3);
    body.push_back(0);
    body.insert(body.end(), tags.cover->data.begin(), tags.cover->data.end());
    PutText(frames, "APIC");
    PutU32BE(frames, static_cast<uint32_t>(body.size()));
    frames.push_back(0);
    frames.push_back(0);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  Bytes out;
  PutText(out, "ID3");
  out.push_back(3);  // version 2.3.0
  out.push_back(0);
  out.push_back(0);  // no flags
  const auto size = static_cast<uint32_t>(frames.size());  // as four 7-bit bytes
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>((size >> (7 * i)) & 0x7F));
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

struct InfoField {
  std::string id;
  Bytes value;  // without the terminating zero
};

// The subchunks of a LIST/INFO chunk's data (after "INFO").
std::vector<InfoField> InfoFields(std::span<const unsigned char> data) {
  std::vector<InfoField> out;
  for (std::size_t at = 0; at + 8 <= data.size();) {
    const uint32_t size = pak::ReadU32LE(data.data() + at + 4);
    if (size > data.size() - at - 8) break;
    InfoField f{std::string(reinterpret_cast<const char*>(data.data() + at), 4),
                Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      data.begin() + static_cast<std::ptrdiff_t>(at + 8 + size))};
    while (!f.value.empty() && f.value.back() == 0) f.value.pop_back();
    out.push_back(std::move(f));
    at += 8 + size + (size % 2);
  }
  return out;
}

struct WavChunk {
  std::string id;
  uint64_t at = 0, size = 0;  // header position; data size
};

// The chunks before the data chunk (which comes last), all within `head`.
std::string WavChunks(std::span<const unsigned char> head, uint64_t entrySize, std::vector<WavChunk>* chunks,
                      std::size_t* needHead) {
  if (!Is(head, 0, "RIFF", 4) || !Is(head, 8, "WAVE", 4)) return "not a WAV file";
  for (uint64_t at = 12;;) {
    if (at + 8 > head.size()) {
      if (head.size() < entrySize && head.size() < kTagHeadLimit && at + 8 <= entrySize) {
        *needHead = static_cast<std::size_t>(std::min<uint64_t>(
            entrySize, std::min<uint64_t>(kTagHeadLimit, std::max<uint64_t>(at + 8, uint64_t{head.size()} * 4))));
        return "more";
      }
      return "no data chunk";
    }
    WavChunk c{std::string(reinterpret_cast<const char*>(head.data() + at), 4), at,
               pak::ReadU32LE(head.data() + at + 4)};
    chunks->push_back(c);
    if (c.id == "data") return "";
    at += 8 + c.size + (c.size % 2);
  }
}

}  // namespace

std::optional<Picture> ReadPicture(std::vector<unsigned char> bytes) {
  Picture p;
  const auto be16 = [&](std::size_t at) { return uint32_t{bytes[at]} << 8 | bytes[at + 1]; };
  const auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 33 && std::equal(kPng, kPng + 8, bytes.begin()) && Is(bytes, 12, "IHDR", 4)) {
    // Bit depth times the samples of its colour type (0 grey, 2 RGB, 3
    // palette, 4 grey and alpha, 6 RGBA); a palette's colours are 24 bits.
    static constexpr unsigned kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned type = bytes[25];
    p.mime = "image/png";
    p.width = be32(16);
    p.height = be32(20);
    p.depth = type == 3 ? 24 : type < 7 ? bytes[24] * kSamples[type] : 0;
  } else if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    p.mime = "image/jpeg";
    for (std::size_t at = 2; at + 10 <= bytes.size();) {
      if (bytes[at] != 0xFF) return std::nullopt;
      const unsigned marker = bytes[at + 1];
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        at += 2;
        continue;
      }
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        p.height = be16(at + 5);
        p.width = be16(at + 7);
        p.depth = bytes[at + 4] * unsigned{bytes[at + 9]};
        break;
      }
      if (marker == 0xDA || marker == 0xD9) return std::nullopt;
      at += 2 + be16(at + 2);
    }
    if (p.width == 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.data = std::move(bytes);
  return p;
}

std::vector<unsigned char> PictureBlock(const Picture& p) {
  Bytes out;
  PutU32BE(out, 3);  // the front cover
  PutU32BE(out, static_cast<uint32_t>(p.mime.size()));
  PutText(out, p.mime);
  PutU32BE(out, 0);  // no description
  PutU32BE(out, p.width);
  PutU32BE(out, p.height);
  PutU32BE(out, p.depth);
  PutU32BE(out, 0);  // not indexed colours
  PutU32BE(out, static_cast<uint32_t>(p.data.size()));
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

std::string Base64(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (n > 1) v |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

std::vector<std::string> TaggedComments(const std::vector<std::string>& old, const TrackTags& tags) {
  // Players differ in the key they read the total from: both are written.
  std::vector<std::pair<std::string, std::string>> set = {
      {"TITLE", ValidUtf8(tags.title)},
      {"ALBUM", ValidUtf8(tags.album)},
      {"TRACKNUMBER", std::to_string(tags.number)},
      {"TRACKTOTAL", std::to_string(tags.total)},
      {"TOTALTRACKS", std::to_string(tags.total)},
      {"DISCNUMBER", "1"},
  };
  if (!tags.artist.empty()) {
    set.emplace_back("ARTIST", ValidUtf8(tags.artist));
    set.emplace_back("ALBUMARTIST", ValidUtf8(tags.artist));
  }
  if (!tags.date.empty()) set.emplace_back("DATE", ValidUtf8(tags.date));
  for (const std::string& e : tags.extra) {
    const std::size_t eq = e.find('=');
    if (eq != std::string::npos) set.emplace_back(e.substr(0, eq), ValidUtf8(e.substr(eq + 1)));
  }
  if (tags.cover) set.emplace_back("METADATA_BLOCK_PICTURE", Base64(PictureBlock(*tags.cover)));
  std::vector<std::string> comments;
  for (const std::string& c : old) {
    if (std::any_of(set.begin(), set.end(), [&](const auto& k) { return SameKey(c, k.first); })) continue;
    if (tags.dropLoop && (SameKey(c, "LOOPSTART") || SameKey(c, "LOOPLENGTH") || SameKey(c, "LOOPEND"))) continue;
    comments.push_back(c);
  }
  for (const auto& [key, value] : set) comments.push_back(key + "=" + value);
  return comments;
}

std::optional<VorbisComments> ParseVorbisComments(std::span<const unsigned char> packet) {
  if (!Is(packet, 0, "\x03vorbis", 7)) return std::nullopt;
  std::size_t at = 7;
  const auto take = [&](std::string* s) {
    if (packet.size() - at < 4) return false;
    const uint32_t n = pak::ReadU32LE(packet.data() + at);
    at += 4;
    if (n > packet.size() - at) return false;
    s->assign(reinterpret_cast<const char*>(packet.data() + at), n);
    at += n;
    return true;
  };
  VorbisComments out;
  if (!take(&out.vendor) || packet.size() - at < 4) return std::nullopt;
  const uint32_t count = pak::ReadU32LE(packet.data() + at);
  at += 4;
  // Each comment takes at least its four length bytes: a larger count lies.
  if (count > (packet.size() - at) / 4) return std::nullopt;
  out.comments.resize(count);
  for (std::string& c : out.comments)
    if (!take(&c)) return std::nullopt;
  return out;
}

std::optional<VorbisComments> OggVorbisComments(std::span<const unsigned char> head, std::string* error) {
  const auto fail = [&](const char* why) -> std::optional<VorbisComments> {
    if (error) *error = why;
    return std::nullopt;
  };
  Page first;
  uint32_t serial = 0;
  if (ReadPage(head, 0, &first) != PageRead::Ok || !OggVorbisHeader(head, &serial)) return fail("not an Ogg Vorbis stream");
  // The comment packet from the pages after the first, as far as `head`
  // holds them: a page cut off by its end still gives the packets before.
  Bytes packet;
  for (std::size_t at = first.length;;) {
    if (at + kHeader > head.size()) return fail("the comment packet goes on past the bytes read");
    if (!Is(head, at, "OggS", 4) || pak::ReadU32LE(head.data() + at + kSerial) != serial)
      return fail("no comment packet after the identification page");
    const std::size_t segments = head[at + kSegments];
    std::size_t body = at + kHeader + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      if (at + kHeader + i >= head.size()) return fail("the comment packet goes on past the bytes read");
      const std::size_t lace = head[at + kHeader + i];
      if (body + lace > head.size()) return fail("the comment packet goes on past the bytes read");
      packet.insert(packet.end(), head.begin() + static_cast<std::ptrdiff_t>(body),
                    head.begin() + static_cast<std::ptrdiff_t>(body + lace));
      body += lace;
      if (lace < 255) {
        std::optional<VorbisComments> c = ParseVorbisComments(packet);
        if (!c) return fail("the comment packet's lengths run past its end");
        if (error) error->clear();
        return c;
      }
    }
    at = body;
  }
}

TaggedCopy TagOggVorbis(std::span<const unsigned char> head, uint64_t entrySize, const TrackTags& tags) {
  OggHeader h;
  TaggedCopy t;
  if (std::string why = ReadOggHeader(head, entrySize, 2, &h, &t.needHead); !why.empty()) {
    if (t.needHead != 0) return t;
    return Failed(why);
  }
  const std::optional<VorbisComments> old = ParseVorbisComments(h.packets[0]);
  if (!old) return Failed("the comment packet's lengths run past its end");
  const Page& firstHeader = h.pages.front();
  std::size_t made = 0;
  Bytes pages = Paginate({CommentPacket(*old, tags), h.packets[1]}, firstHeader.serial, firstHeader.sequence,
                         h.pages.size(), (h.pages.back().flags & kLast) != 0, &made);
  t.pieces.push_back({{}, 0, h.first.length});
  t.pieces.push_back({std::move(pages), 0, 0});
  t.rest = h.end;
  t.renumber = static_cast<int64_t>(made) - static_cast<int64_t>(h.pages.size());
  t.serial = firstHeader.serial;
  return t;
}

std::size_t RenumberOggPage(std::span<const unsigned char> page, uint32_t serial, int64_t renumber,
                            std::vector<unsigned char>* header) {
  header->clear();
  if (page.size() < kHeader || !Is(page, 0, "OggS", 4) || page[4] != 0) return 0;
  const std::size_t segments = page[kSegments];
  if (page.size() < kHeader + segments) return 0;
  std::size_t length = kHeader + segments;
  for (std::size_t i = 0; i < segments; ++i) length += page[kHeader + i];
  if (pak::ReadU32LE(page.data() + kSerial) != serial || renumber == 0) return length;
  header->assign(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(kHeader + segments));
  const uint32_t old = pak::ReadU32LE(page.data() + kSequence);
  const uint32_t now = old + static_cast<uint32_t>(renumber);
  unsigned char change[4];
  SetU32LE(change, old ^ now);
  const uint32_t crc = pak::ReadU32LE(page.data() + kCrc) ^ MulMod(OggCrc(change), XPow8(length - kSequence - 4));
  SetU32LE(header->data() + kSequence, now);
  SetU32LE(header->data() + kCrc, crc);
  return length;
}

TaggedCopy TagWav(std::span<const unsigned char> head, uint64_t entrySize, const TrackTags& tags) {
  std::vector<WavChunk> chunks;
  TaggedCopy t;
  if (std::string why = WavChunks(head, entrySize, &chunks, &t.needHead); !why.empty()) {
    if (t.needHead != 0) return t;
    return Failed(why);
  }
  if (std::none_of(chunks.begin(), chunks.end(), [](const WavChunk& c) { return c.id == "fmt "; }))
    return Failed("no fmt chunk before the samples");
  std::vector<InfoField> info;
  t.pieces.push_back({{}, 0, 0});  // the RIFF header, once the size is known
  uint64_t total = 4;              // "WAVE"
  for (const WavChunk& c : chunks) {
    if (c.id == "data") break;
    const uint64_t length = 8 + c.size + (c.size % 2);
    if (c.id == "LIST" && c.size >= 4 && Is(head, c.at + 8, "INFO", 4)) {
      for (InfoField& f : InfoFields(head.subspan(c.at + 12, c.size - 4)))
        if (f.id != "INAM" && f.id != "IPRD" && f.id != "ITRK" && f.id != "IPRT" &&
            !(f.id == "IART" && !tags.artist.empty()) && !(f.id == "ICRD" && !tags.date.empty()))
          info.push_back(std::move(f));
      continue;
    }
    if (c.id == "id3 " || c.id == "ID3 ") continue;
    CopyPiece& last = t.pieces.back();
    if (last.IsRange() && last.size != 0 && last.from + last.size == c.at) {
      last.size += length;
    } else {
      t.pieces.push_back({{}, c.at, length});
    }
    total += length;
  }
  // INFO has no field for the text's encoding, and its readers take the
  // bytes as the Windows code page: UTF-8 there shows as "naÃ¯ve".
  const auto field = [&](const char* id, const std::string& utf8) {
    const std::string text = EncodeCodePage(utf8, CodePage::Windows1252);
    info.push_back({id, Bytes(text.begin(), text.end())});
  };
  field("INAM", tags.title);
  field("IPRD", tags.album);
  field("ITRK", std::to_string(tags.number));
  field("IPRT", std::to_string(tags.number));  // where TagLib looks for the track
  if (!tags.artist.empty()) field("IART", tags.artist);
  if (!tags.date.empty()) field("ICRD", tags.date);
  Bytes list;
  PutText(list, "INFO");
  for (const InfoField& f : info) {
    Bytes v = f.value;
    v.push_back(0);
    PutChunk(list, f.id, v);
  }
  Bytes added;
  PutChunk(added, "LIST", list);
  PutChunk(added, "id3 ", Id3Tag(tags));
  total += added.size();
  t.pieces.push_back({std::move(added), 0, 0});
  t.rest = chunks.back().at;
  total += entrySize - t.rest;
  if (total > 0xFFFFFFFFu) return Failed("the tagged file would pass 4 GiB");
  Bytes riff;
  PutText(riff, "RIFF");
  PutU32LE(riff, static_cast<uint32_t>(total));
  PutText(riff, "WAVE");
  t.pieces.front().bytes = std::move(riff);
  // An empty range piece left by the loop start would read as new bytes.
  t.pieces.erase(std::remove_if(t.pieces.begin(), t.pieces.end(),
                                [](const CopyPiece& p) { return p.IsRange() && p.size == 0; }),
                 t.pieces.end());
  return t;
}

TaggedCopy TagTrack(ContentType type, std::span<const unsigned char> head, uint64_t entrySize,
                    const TrackTags& tags) {
  switch (type) {
    case ContentType::Ogg: return TagOggVorbis(head, entrySize, tags);
    case ContentType::Wav: return TagWav(head, entrySize, tags);
    case ContentType::Data: break;
  }
  return Failed("not Ogg Vorbis or WAV");
}

std::optional<std::string> WavInfoTitle(std::span<const unsigned char> head) {
  std::vector<WavChunk> chunks;
  std::size_t need = 0;
  WavChunks(head, head.size(), &chunks, &need);
  for (const WavChunk& c : chunks) {
    if (c.id != "LIST" || c.at + 8 + c.size > head.size() || c.size < 4 || !Is(head, c.at + 8, "INFO", 4)) continue;
    for (const InfoField& f : InfoFields(head.subspan(c.at + 12, c.size - 4)))
      if (f.id == "INAM") {
        // INFO carries no encoding: ours, and most writers', is Windows-1252;
        // text that is valid UTF-8 (older pakx, other tools) reads as such.
        const std::string raw(f.value.begin(), f.value.end());
        bool utf8 = true;
        DecodeUtf8(raw, &utf8);
        return utf8 ? raw : DecodeName(raw, CodePage::Windows1252);
      }
  }
  return std::nullopt;
}

}  // namespace pakx
