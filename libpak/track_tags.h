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

namespace pakx {

struct TrackTags {
  std::string title;  // UTF-8
  std::string album;  // UTF-8
  uint32_t number = 0;
  uint32_t total = 0;
  std::string artist;  // UTF-8; "": the entry's own, if any, stays
  std::string date;    // "YYYY"; "": the entry's own, if any, stays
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

}  // namespace pakx
