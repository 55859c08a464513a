// Tagged copies of audio entries: the same audio with a title, an album and
// a track number that music players show. Only header bytes are new; the
// audio is described as ranges of the entry, so a writer copies it as it
// copies any entry, without holding it.
//
// Ogg Vorbis: the comment packet is rewritten (every comment kept unless
// the same key is set here) and the pages that carry it and the setup packet
// are laid out again; the identification page and every audio page keep
// their bytes. When the header takes a different number of pages than
// before, the later pages of the stream get their sequence numbers moved by
// the difference and their CRC to match (RenumberOggPage), bodies unchanged.
// WAV: a LIST/INFO chunk (INAM, IPRD, ITRK and IPRT, the track as TagLib
// reads it, IART and ICRD when given) and an "id3 " chunk (ID3v2.3, TIT2,
// TALB, TRCK, TPOS, TPE1 and TPE2, TYER) go before the data chunk in place
// of any there; the samples and every other chunk are unchanged, the RIFF
// size follows. INFO text is Windows-1252, as exiftool, mediainfo and the
// Windows shell read it: a character that code page lacks becomes '?'
// there, and the ID3 chunk carries the whole text in UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libpak/audio.h"
#include "libpak/ogg.h"  // RenumberOggPage, for the pages after `rest`
#include "libpak/pieces.h"

namespace libpak {

// A cover image as the tags carry it: its MIME type and size, read from its
// header, and its bytes.
struct Picture {
  std::string mime;  // "image/png", "image/jpeg"
  uint32_t width = 0, height = 0, depth = 0;  // depth: bits per pixel
  std::vector<unsigned char> data;
};

// The picture a PNG (its signature and a whole IHDR chunk, its CRC right,
// neither side 0) or a JPEG (its markers up to a frame header, SOF) is; none
// for anything else, and then *why, when given, says what it is instead, in
// the words that follow the file's name: "is not a JPEG or PNG image". One
// rule for `pakx soundtrack --cover` and the page's album.
std::optional<Picture> ReadPicture(std::vector<unsigned char> bytes, std::string* why = nullptr);
// The largest cover taken: a music player shows a few hundred pixels, and
// an image of many MiB is more likely a mistake (or a sparse file).
inline constexpr uint64_t kCoverLimit = 16u << 20;
// "" for a cover of `size` bytes, else what follows its name: "is N bytes;
// a cover may be at most 16 MiB (16777216 bytes)".
std::string CoverSizeProblem(uint64_t size);
// The cover's file beside the tracks: "cover.png" or "cover.jpg".
std::string CoverFileName(const Picture& p);

// FLAC's PICTURE block body (type 3, the front cover, no description),
// which Vorbis comments carry in base64 as METADATA_BLOCK_PICTURE.
std::vector<unsigned char> PictureBlock(const Picture& p);
std::string Base64(std::span<const unsigned char> bytes);

struct TrackTags {
  std::string title;  // UTF-8
  std::string album;  // UTF-8
  uint32_t number = 0;
  uint32_t total = 0;
  std::string artist;  // UTF-8; "": the entry's own, if any, stays
  std::string date;    // "YYYY"; "": the entry's own, if any, stays
  // "KEY=value" set as well, replacing the entry's own of the same key
  // (ReplayGain); WAV carries them as ID3 TXXX frames.
  std::vector<std::string> extra;
  // The loop tags of every form the decoders read (LOOPSTART, LOOPLENGTH,
  // LOOPEND, LOOP_START, LOOP_END) dropped: for a track rendered with its
  // loops played out.
  bool dropLoop = false;
  // The front cover: METADATA_BLOCK_PICTURE in Vorbis comments, APIC in a
  // WAV's ID3 chunk. nullptr: none set (the entry's own stays).
  const Picture* cover = nullptr;
};

// The comments of a tagged copy: the entry's own `old` ones (in order) that
// no tag here replaces, then the tags.
std::vector<std::string> TaggedComments(const std::vector<std::string>& old, const TrackTags& tags);

// One piece of a tagged copy: new bytes, or [from, from + size) of the entry.
struct CopyPiece {
  std::vector<unsigned char> bytes;
  uint64_t from = 0;
  uint64_t size = 0;
  bool IsRange() const { return bytes.empty(); }
};

struct TaggedCopy {
  std::string error;     // why the entry cannot be tagged ("" when it can)
  std::size_t needHead = 0;  // the head was too short: ask again with this many bytes
  std::vector<Piece> pieces;  // Old: ranges of the entry; Bytes: new header bytes
  // After the pieces comes the entry from `rest` to its end: as it is when
  // `renumber` is 0, else page by page through RenumberOggPage.
  uint64_t rest = 0;
  int64_t renumber = 0;
  uint32_t serial = 0;
};

// The head to read first, and the most any header may need.
inline constexpr std::size_t kTagHeadSize = 64 * 1024;
inline constexpr std::size_t kTagHeadLimit = 4 * 1024 * 1024;

// `head`: the first bytes of an entry of `entrySize` bytes.
TaggedCopy TagOggVorbis(std::span<const unsigned char> head, uint64_t entrySize, const TrackTags& tags);
TaggedCopy TagWav(std::span<const unsigned char> head, uint64_t entrySize, const TrackTags& tags);
TaggedCopy TagTrack(ContentType type, std::span<const unsigned char> head, uint64_t entrySize,
                    const TrackTags& tags);

// A Vorbis comment packet, decoded. Strings are the packet's bytes, not
// checked for UTF-8; a packet whose lengths run past its end is none.
struct VorbisComments {
  std::string vendor;
  std::vector<std::string> comments;  // "KEY=value" as stored
};
std::optional<VorbisComments> ParseVorbisComments(std::span<const unsigned char> packet);

// The comment packet of an Ogg Vorbis stream whose first bytes are `head`,
// when it lies whole within them (an error says why not). Bounded by
// `head`: a comment count larger than the packet could hold is refused.
std::optional<VorbisComments> OggVorbisComments(std::span<const unsigned char> head, std::string* error = nullptr);

// The INAM of a WAV file's LIST/INFO chunk found in `head`, as UTF-8: read
// as UTF-8 when it is valid UTF-8, else as Windows-1252 (as TagTrack writes it).
std::optional<std::string> WavInfoTitle(std::span<const unsigned char> head);

}  // namespace libpak
