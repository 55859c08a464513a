/*
 * Builds tagged copies of Ogg Vorbis and WAV tracks from the head of an entry, without decoding
 * the audio. The result is a list of pieces, each a range of the old bytes or new bytes, followed
 * by the old entry from `rest` on. When the head is too short to decide, `needHead` gives the size
 * to come back with and there are neither pieces nor an error, so callers must look at it first.
 * TagTrack picks the format; the same parsers also serve to read existing comments and titles, and
 * cover pictures are checked here before being embedded.
 */
#include "libpak/track_tags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "libpak/names.h"
#include "libpak/bytes.h"
#include "libpak/crc32.h"
#include "libpak/ogg.h"
#include "libpak/riff.h"

namespace libpak {

namespace {

using Bytes = std::vector<unsigned char>;

// The header of a Vorbis stream as far as it was asked for: the
// identification page, and the pages after it up to the end of packet
// `packets` (1: the comments, 2: the setup too).
struct OggHeader {
  OggPage first;
  std::vector<OggPage> pages;
  // packets[0] holds the comments and packets[1] the setup; the identification packet stays in
  // `first` and is not copied here.
  std::vector<Bytes> packets;
  uint64_t end = 0;  // just past the last of `pages`
};

// "" when read; else why not, or needHead set when more bytes would tell.
std::string ReadOggHeader(std::span<const unsigned char> head, uint64_t entrySize, std::size_t packets,
                          OggHeader* h, std::size_t* needHead) {
  const auto shortHead = [&]() -> std::string {
    // Asks for four times the bytes at hand, but no less than kTagHeadSize and no more than
    // kTagHeadLimit or the entry itself. The text "more" only marks the result as not read;
    // TagOggVorbis goes by needHead and drops it.
    if (head.size() < entrySize && head.size() < kTagHeadLimit) {
      *needHead = static_cast<std::size_t>(std::min<uint64_t>(
          entrySize, std::min<uint64_t>(kTagHeadLimit, std::max<uint64_t>(kTagHeadSize, uint64_t{head.size()} * 4))));
      return "more";
    }
    return head.size() < entrySize ? "the Vorbis headers are longer than " +
                                         std::to_string(kTagHeadLimit / (1024 * 1024)) + " MiB"
                                   : "the Vorbis headers end early";
  };
  switch (ReadOggPage(head, 0, &h->first)) {
    case OggRead::Short: return shortHead();
    case OggRead::Bad: return "no Ogg page at the start";
    case OggRead::Ok: break;
  }
  uint32_t serial = 0;
  if (!OggVorbisHeader(head, &serial) || !(h->first.flags & kOggFirst)) return "not an Ogg Vorbis stream";
  // The identification header is alone on its page.
  for (std::size_t i = 0; i + 1 < h->first.segments; ++i)
    if (head[kOggHeaderSize + i] != 255) return "the identification page holds more than one packet";
  // A last lacing value of 255 means that the packet goes on to the next page. With the loop
  // above, this leaves exactly one whole packet: one of 30 bytes has the single lacing value 30.
  if (h->first.segments == 0 || head[kOggHeaderSize + h->first.segments - 1] == 255)
    return "the identification page holds more than one packet";
  std::size_t at = h->first.length;
  // Declared outside the loop because a packet may run over several pages; it is cleared only when
  // a lacing value below 255 ends it.
  Bytes packet;
  while (h->packets.size() < packets) {
    OggPage p;
    switch (ReadOggPage(head, at, &p)) {
      case OggRead::Short: return shortHead();
      case OggRead::Bad: return "a damaged page among the Vorbis headers";
      case OggRead::Ok: break;
    }
    if (p.serial != serial) return "another stream's page among the Vorbis headers";
    // A continued page here would begin with the tail of some other packet, which would be taken
    // for the start of the comments.
    if (h->pages.empty() && (p.flags & kOggContinued)) return "the comment packet does not start a page";
    std::size_t body = at + p.HeaderSize();
    for (std::size_t i = 0; i < p.segments; ++i) {
      const std::size_t lace = head[at + kOggHeaderSize + i];
      // These pages are replaced whole, so a segment left over after the last wanted packet would
      // be lost along with its page.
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
  if (!libpak::HasTag(h->packets[0], 0, "\x03vorbis")) return "the second packet is not Vorbis comments";
  if (packets > 1 && !libpak::HasTag(h->packets[1], 0, "\x05vorbis")) return "the third packet is not a Vorbis setup";
  return "";
}

// Only the comment's side is put in upper case, so `key` must already be in upper case to match. A
// comment without '=' matches no key, which lets TaggedComments keep it.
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
  libpak::AppendText(out, "\x03vorbis");
  libpak::AppendU32LE(out, static_cast<uint32_t>(old.vendor.size()));
  libpak::AppendText(out, old.vendor);
  libpak::AppendU32LE(out, static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) {
    libpak::AppendU32LE(out, static_cast<uint32_t>(c.size()));
    libpak::AppendText(out, c);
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
    // A packet is stored as its full 255s and then a remainder, which is written even when it is
    // 0: 510 bytes give 255, 255, 0. Without that 0 the packet would seem to go on.
    lacing.insert(lacing.end(), p.size() / 255, 255);
    lacing.push_back(static_cast<unsigned char>(p.size() % 255));
    body.insert(body.end(), p.begin(), p.end());
  }
  // A page holds at most 255 lacing values, so this rounds up: 300 values need 2 pages. More pages
  // than values would leave some page without a segment, so that request falls back to the fewest
  // too.
  const std::size_t fewest = (lacing.size() + 254) / 255;
  if (pages < fewest || pages > lacing.size()) pages = fewest;
  *made = pages;
  Bytes out;
  std::size_t lace = 0, from = 0;
  for (std::size_t n = 0; n < pages; ++n) {
    // Fills each page but leaves at least one value for every page still to come. With 300 values
    // on 3 pages the counts are 255, 44 and 1.
    const std::size_t count = std::min<std::size_t>(255, lacing.size() - lace - (pages - 1 - n));
    const bool continued = lace > 0 && lacing[lace - 1] == 255;
    bool ends = false;
    std::size_t size = 0;
    for (std::size_t i = lace; i < lace + count; ++i) {
      size += lacing[i];
      ends = ends || lacing[i] < 255;
    }
    // A page on which no packet ends has no position of its own and carries the special "none"
    // value instead.
    const uint64_t granule = ends ? 0 : kOggNoGranule;  // header packets are at granule 0
    // The end-of-stream flag of the replaced pages moves to the last new page. A page is marked
    // continued when the one before it closed on a 255.
    const unsigned char flags = (continued ? kOggContinued : 0) | (lastOfStream && n + 1 == pages ? kOggLast : 0);
    AppendOggPage(out, {flags, granule, serial, sequence + static_cast<uint32_t>(n)},
                  std::span(lacing).subspan(lace, count), std::span(body).subspan(from, size));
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

void PutUtf16Frame(Bytes& out, std::string_view id, std::string_view utf8) {
  Bytes text = {1, 0xFF, 0xFE};  // UTF-16 with a byte order mark, little-endian
  for (char32_t c : DecodeUtf8(utf8)) {
    const auto unit = [&](uint32_t u) {
      text.push_back(static_cast<unsigned char>(u));
      text.push_back(static_cast<unsigned char>(u >> 8));
    };
    if (c >= 0x10000) {
      // Code points above 0xFFFF take two units: U+1F3B5 less 0x10000 is 0xF3B5, which gives
      // 0xD83C and 0xDFB5.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  libpak::AppendText(out, id);
  // In ID3 2.3 a frame's size is a plain 32-bit number, unlike the tag's size in Id3Tag, and it
  // leaves out the frame's own ten-byte header. The two zero bytes after it are the flags.
  libpak::AppendU32BE(out, static_cast<uint32_t>(text.size()));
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
    // An extra without '=' has no description to file the value under and is skipped, as in
    // TaggedComments.
    if (eq == std::string::npos) continue;
    Bytes body = {0};  // ISO-8859-1
    libpak::AppendText(body, e.substr(0, eq));
    body.push_back(0);
    libpak::AppendText(body, e.substr(eq + 1));
    libpak::AppendText(frames, "TXXX");
    libpak::AppendU32BE(frames, static_cast<uint32_t>(body.size()));
    frames.push_back(0);
    frames.push_back(0);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  if (tags.cover) {
    // APIC: text encoding, MIME type, picture type (3, the front cover), an
    // empty description, the image.
    Bytes body = {0};
    libpak::AppendText(body, tags.cover->mime);
    body.push_back(0);
    body.push_back(3);
    body.push_back(0);
    body.insert(body.end(), tags.cover->data.begin(), tags.cover->data.end());
    libpak::AppendText(frames, "APIC");
    libpak::AppendU32BE(frames, static_cast<uint32_t>(body.size()));
    frames.push_back(0);
    frames.push_back(0);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  Bytes out;
  libpak::AppendText(out, "ID3");
  out.push_back(3);  // version 2.3.0
  out.push_back(0);
  out.push_back(0);  // no flags
  const auto size = static_cast<uint32_t>(frames.size());  // as four 7-bit bytes
  // Each byte keeps its top bit clear, so 1000 is written as 0, 0, 7, 104. Four such bytes hold 28
  // bits, which means the frames have to stay below 256 MiB.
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
  for (std::optional<RiffChunk> c = RiffChunkAt(data, 0); c; c = RiffChunkAt(data, c->End())) {
    // RiffChunkAt has found the header whole, so the subtraction cannot wrap. A size that runs
    // past the end stops the walk, and the fields before it are kept.
    if (c->size > data.size() - c->DataAt()) break;
    const auto at = static_cast<std::ptrdiff_t>(c->DataAt());
    // Trailing zeros are stripped here because TagWav adds one terminator to every field it
    // writes, old or new.
    InfoField f{std::string(c->id), Bytes(data.begin() + at, data.begin() + at + c->size)};
    while (!f.value.empty() && f.value.back() == 0) f.value.pop_back();
    out.push_back(std::move(f));
  }
  return out;
}

// The chunks before the data chunk (which comes last), all within `head`.
std::string WavChunks(std::span<const unsigned char> head, uint64_t entrySize, std::vector<RiffChunk>* chunks,
                      std::size_t* needHead) {
  if (!IsRiffWave(head)) return "not a WAV file";
  for (uint64_t at = kRiffHeaderSize;;) {
    const std::optional<RiffChunk> c = RiffChunkAt(head, at);
    if (!c) {
      // More bytes are worth asking for only if the entry has room for another chunk header. The
      // request covers at least at + 8, within the limits, since one large chunk can put the next
      // header far beyond the head.
      if (head.size() < entrySize && head.size() < kTagHeadLimit && at + 8 <= entrySize) {
        *needHead = static_cast<std::size_t>(std::min<uint64_t>(
            entrySize, std::min<uint64_t>(kTagHeadLimit, std::max<uint64_t>(at + 8, uint64_t{head.size()} * 4))));
        return "more";
      }
      return "no data chunk";
    }
    // The data chunk is added before the walk ends, so on success it is the last one, and perhaps
    // only its header is in `head`. The chunks before it are there in full, because the walk found
    // a header after each.
    chunks->push_back(*c);
    if (c->id == "data") return "";
    at = c->End();
  }
}

}  // namespace

std::optional<Picture> ReadPicture(std::vector<unsigned char> bytes, std::string* why) {
  const auto refuse = [why](const std::string& text) {
    // `why` may be null. The reasons begin with "is", so they read on from a file name put before
    // them.
    if (why) *why = text;
    return std::nullopt;
  };
  Picture p;
  // Neither reader checks bounds, so every use below has to follow a test of the size.
  const auto be16 = [&](std::size_t at) { return uint32_t{bytes[at]} << 8 | bytes[at + 1]; };
  const auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::equal(kPng, kPng + 8, bytes.begin())) {
    // 33 bytes are the signature (8), the chunk's length (4), its type (4), its 13 bytes of data
    // and its checksum (4).
    const bool ihdr = bytes.size() >= 33 && be32(8) == 13 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0;
    // The checksum at 29 covers the type and the data, 17 bytes from 12 on. When `ihdr` is false
    // it is not read, as the bytes may not be there.
    if (!ihdr || be32(29) != Crc32(0, {bytes.data() + 12, 17}))
      return refuse("is not a PNG image: its header (IHDR) is missing or damaged");
    p.width = be32(16);
    p.height = be32(20);
    if (p.width == 0 || p.height == 0 || p.width > 0x7FFFFFFF || p.height > 0x7FFFFFFF)
      return refuse("is not a PNG image: it says it is " + std::to_string(p.width) + " by " +
                    std::to_string(p.height) + " pixels");
    // Bit depth times the samples of its colour type (0 grey, 2 RGB, 3
    // palette, 4 grey and alpha, 6 RGBA); a palette's colours are 24 bits.
    static constexpr unsigned kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned type = bytes[25];
    p.mime = "image/png";
    // An 8-bit RGBA image gives 8 * 4 = 32. Colour types 1 and 5, which PNG does not define, have
    // 0 samples and so a depth of 0, like those above 6.
    p.depth = type == 3 ? 24 : type < 7 ? bytes[24] * kSamples[type] : 0;
  } else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    p.mime = "image/jpeg";
    // Segments from the start marker on: a frame header before the scan.
    std::size_t at = 2;
    // Each step needs a marker and its length, four bytes. The cap on steps counts fill bytes too,
    // so a long run of 0xFF cannot keep the loop going.
    for (int segments = 0; segments < 4096 && at + 4 <= bytes.size() && bytes[at] == 0xFF; ++segments) {
      const unsigned marker = bytes[at + 1];
      if (marker == 0xFF) {  // fill byte
        ++at;
        continue;
      }
      // Frame headers use markers C0 to CF, apart from C4 (Huffman tables), C8 (reserved) and CC
      // (arithmetic coding conditions).
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // After the marker and length come the precision at 4, the height at 5, the width at 7 and
        // the number of components at 9. Three components of 8 bits give a depth of 24. Values out
        // of range leave the width at 0, which is refused below.
        if (at + 10 <= bytes.size() && be16(at + 7) != 0 && bytes[at + 9] >= 1 && bytes[at + 9] <= 4) {
          p.height = be16(at + 5);
          p.width = be16(at + 7);
          p.depth = bytes[at + 4] * unsigned{bytes[at + 9]};
        }
        break;
      }
      if (marker == 0xDA || marker == 0xD9) break;  // the scan or the end, and no frame header yet
      // These markers, the restarts and TEM, stand alone: no length follows them.
      if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        at += 2;
        continue;
      }
      const uint32_t length = be16(at + 2);
      // The length counts its own two bytes but not the marker, so less than 2 is impossible, and
      // a segment of length 16 moves `at` on by 18.
      if (length < 2) break;
      at += 2 + length;
    }
    if (p.width == 0) return refuse("is not a JPEG image: no frame header (SOF) before its data");
  } else {
    return refuse("is not a JPEG or PNG image");
  }
  p.data = std::move(bytes);
  return p;
}

std::string CoverSizeProblem(uint64_t size) {
  if (size <= kCoverLimit) return "";
  return "is " + std::to_string(size) + " bytes; a cover may be at most 16 MiB (" + std::to_string(kCoverLimit) +
         " bytes)";
}

std::string CoverFileName(const Picture& p) { return p.mime == "image/png" ? "cover.png" : "cover.jpg"; }

// Lays out the picture block that FLAC defines, which Vorbis comments carry as Base64 text. Its
// numbers are big-endian, while the lengths in the comment packet around it are little-endian.
std::vector<unsigned char> PictureBlock(const Picture& p) {
  Bytes out;
  libpak::AppendU32BE(out, 3);  // the front cover
  libpak::AppendU32BE(out, static_cast<uint32_t>(p.mime.size()));
  libpak::AppendText(out, p.mime);
  libpak::AppendU32BE(out, 0);  // no description
  libpak::AppendU32BE(out, p.width);
  libpak::AppendU32BE(out, p.height);
  libpak::AppendU32BE(out, p.depth);
  libpak::AppendU32BE(out, 0);  // not indexed colours
  libpak::AppendU32BE(out, static_cast<uint32_t>(p.data.size()));
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

std::string Base64(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may have one or two bytes; the missing ones count as zero bits and their
    // digits become '='. The single byte 0x4D gives "TQ==".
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
    // The text is split at the first '=', so the value may hold more of them. The key joins `set`
    // and thereby replaces an old comment of that name, provided it is in upper case as SameKey
    // requires.
    if (eq != std::string::npos) set.emplace_back(e.substr(0, eq), ValidUtf8(e.substr(eq + 1)));
  }
  if (tags.cover) set.emplace_back("METADATA_BLOCK_PICTURE", Base64(PictureBlock(*tags.cover)));
  std::vector<std::string> comments;
  for (const std::string& c : old) {
    // An old comment goes when its key is being set anew, however many times it occurs. The others
    // keep their order and come before the new ones.
    if (std::any_of(set.begin(), set.end(), [&](const auto& k) { return SameKey(c, k.first); })) continue;
    if (tags.dropLoop && (SameKey(c, "LOOPSTART") || SameKey(c, "LOOPLENGTH") || SameKey(c, "LOOPEND") ||
                          SameKey(c, "LOOP_START") || SameKey(c, "LOOP_END")))
      continue;
    comments.push_back(c);
  }
  for (const auto& [key, value] : set) comments.push_back(key + "=" + value);
  return comments;
}

std::optional<VorbisComments> ParseVorbisComments(std::span<const unsigned char> packet) {
  if (!libpak::HasTag(packet, 0, "\x03vorbis")) return std::nullopt;
  std::size_t at = 7;
  const auto take = [&](std::string* s) {
    if (packet.size() - at < 4) return false;
    const uint32_t n = libpak::ReadU32LE(packet.data() + at);
    at += 4;
    // Comparing `n` with the bytes left, rather than at + n with the size, cannot overflow even
    // where size_t has 32 bits.
    if (n > packet.size() - at) return false;
    s->assign(reinterpret_cast<const char*>(packet.data() + at), n);
    at += n;
    return true;
  };
  VorbisComments out;
  if (!take(&out.vendor) || packet.size() - at < 4) return std::nullopt;
  const uint32_t count = libpak::ReadU32LE(packet.data() + at);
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
  OggPage first;
  uint32_t serial = 0;
  if (ReadOggPage(head, 0, &first) != OggRead::Ok || !OggVorbisHeader(head, &serial))
    return fail("not an Ogg Vorbis stream");
  // The comment packet from the pages after the first, as far as `head`
  // holds them: a page cut off by its end still gives the packets before.
  Bytes packet;
  for (std::size_t at = first.length;;) {
    if (at + kOggHeaderSize > head.size()) return fail("the comment packet goes on past the bytes read");
    OggPage p;
    // Only a bad page or another stream's page is refused here. One that is cut short goes on to
    // the bounds tests below, unlike in ReadOggHeader, which needs its pages whole.
    if (ReadOggPageHeader(head, at, &p) == OggRead::Bad || p.serial != serial)
      return fail("no comment packet after the identification page");
    const std::size_t segments = p.segments;
    std::size_t body = at + p.HeaderSize();
    for (std::size_t i = 0; i < segments; ++i) {
      if (at + kOggHeaderSize + i >= head.size()) return fail("the comment packet goes on past the bytes read");
      const std::size_t lace = head[at + kOggHeaderSize + i];
      if (body + lace > head.size()) return fail("the comment packet goes on past the bytes read");
      packet.insert(packet.end(), head.begin() + static_cast<std::ptrdiff_t>(body),
                    head.begin() + static_cast<std::ptrdiff_t>(body + lace));
      body += lace;
      // The first value below 255 ends the comment packet, so the setup packet and the rest of the
      // page need not be in `head`.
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
  // Both packets are read even though only the comments change, because the setup often shares a
  // page with them and has to be laid out again.
  if (std::string why = ReadOggHeader(head, entrySize, 2, &h, &t.needHead); !why.empty()) {
    if (t.needHead != 0) return t;
    return Failed(why);
  }
  const std::optional<VorbisComments> old = ParseVorbisComments(h.packets[0]);
  if (!old) return Failed("the comment packet's lengths run past its end");
  const OggPage& firstHeader = h.pages.front();
  std::size_t made = 0;
  // Asking for the old number of pages lets the pages after the header keep their sequence numbers
  // whenever the new comments fit.
  Bytes pages = Paginate({CommentPacket(*old, tags), h.packets[1]}, firstHeader.serial, firstHeader.sequence,
                         h.pages.size(), (h.pages.back().flags & kOggLast) != 0, &made);
  t.pieces.push_back(Piece::OldRange(0, h.first.length));
  t.pieces.push_back(Piece::NewBytes(std::move(pages)));
  t.rest = h.end;
  // The shift that the sequence numbers of the later pages need: if 2 header pages become 40
  // because of a cover, it is 38; if the count stays the same, it is 0.
  t.renumber = static_cast<int64_t>(made) - static_cast<int64_t>(h.pages.size());
  t.serial = firstHeader.serial;
  return t;
}

TaggedCopy TagWav(std::span<const unsigned char> head, uint64_t entrySize, const TrackTags& tags) {
  std::vector<RiffChunk> chunks;
  TaggedCopy t;
  if (std::string why = WavChunks(head, entrySize, &chunks, &t.needHead); !why.empty()) {
    if (t.needHead != 0) return t;
    return Failed(why);
  }
  if (std::none_of(chunks.begin(), chunks.end(), [](const RiffChunk& c) { return c.id == "fmt "; }))
    return Failed("no fmt chunk before the samples");
  std::vector<InfoField> info;
  t.pieces.push_back(Piece::NewBytes({}));  // the RIFF header, once the size is known
  uint64_t total = 4;              // "WAVE"
  for (const RiffChunk& c : chunks) {
    if (c.id == "data") break;
    const uint64_t length = c.End() - c.at;
    if (c.id == "LIST" && c.size >= 4 && libpak::HasTag(head, c.DataAt(), "INFO")) {
      // Fields that are about to be written anew are dropped, the artist and date only when the
      // tags supply them. What is left of every INFO list is gathered into the single one written
      // below.
      for (InfoField& f : InfoFields(head.subspan(c.DataAt() + 4, c.size - 4)))
        if (f.id != "INAM" && f.id != "IPRD" && f.id != "ITRK" && f.id != "IPRT" &&
            !(f.id == "IART" && !tags.artist.empty()) && !(f.id == "ICRD" && !tags.date.empty()))
          info.push_back(std::move(f));
      continue;
    }
    // Old ID3 chunks are left out, as a new one is added below and players might otherwise read
    // the stale tag.
    if (c.id == "id3 " || c.id == "ID3 ") continue;
    Piece& last = t.pieces.back();
    // Neighbouring chunks that are kept share one range: a 16-byte fmt chunk at 12 takes 24 bytes,
    // so a chunk at 36 extends it. The placeholder in front is a piece of new bytes and is never
    // extended.
    if (last.kind == Piece::Kind::Old && last.from + last.size == c.at) {
      last.size += length;
    } else {
      t.pieces.push_back(Piece::OldRange(c.at, length));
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
  libpak::AppendText(list, "INFO");
  for (const InfoField& f : info) {
    Bytes v = f.value;
    // The terminating zero counts in the chunk's size, and the pad byte does not. Track "12" is
    // stored with size 3 and then padded to 4 bytes.
    v.push_back(0);
    AppendRiffChunk(list, f.id, v);
  }
  Bytes added;
  AppendRiffChunk(added, "LIST", list);
  AppendRiffChunk(added, "id3 ", Id3Tag(tags));
  total += added.size();
  t.pieces.push_back(Piece::NewBytes(std::move(added)));
  // From the data chunk's header on, the entry is copied as it is, along with any chunks after the
  // samples. The new tags therefore land before the samples.
  t.rest = chunks.back().at;
  total += entrySize - t.rest;
  // The RIFF size field has 32 bits and counts everything after itself, which is why `total`
  // started at 4 for "WAVE".
  if (total > 0xFFFFFFFFu) return Failed("the tagged file would pass 4 GiB");
  Bytes riff;
  libpak::AppendText(riff, "RIFF");
  libpak::AppendU32LE(riff, static_cast<uint32_t>(total));
  libpak::AppendText(riff, "WAVE");
  // The piece put in first as a placeholder now gets its content, as all the lengths are known.
  t.pieces.front() = Piece::NewBytes(std::move(riff));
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
  std::vector<RiffChunk> chunks;
  std::size_t need = 0;
  // Passing the head's own size as the entry's means that more bytes are never asked for. The
  // result is ignored on purpose: the chunks found before a failure can still hold a title.
  WavChunks(head, head.size(), &chunks, &need);
  for (const RiffChunk& c : chunks) {
    // The walk may have stopped at a chunk that runs past `head`, so its extent is tested before
    // subspan is used on it.
    if (c.id != "LIST" || c.DataAt() + c.size > head.size() || c.size < 4 || !libpak::HasTag(head, c.DataAt(), "INFO"))
      continue;
    for (const InfoField& f : InfoFields(head.subspan(c.DataAt() + 4, c.size - 4)))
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

}  // namespace libpak
