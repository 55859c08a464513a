// The album `pakx soundtrack` writes and the page's "Save all as album"
// zips: its files' names, the playlist and the looping players' tag file,
// and the title a track takes. One rule for both, so the two give the same
// files for the same options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libpak {

// The tag file of the looping players, beside the tracks.
inline constexpr const char* kAlbumTagsFile = "!tags.m3u";

// A track of the album as the playlists list it.
struct AlbumLine {
  std::size_t number = 0;  // its track number, from 1
  std::string title;       // UTF-8
  std::string name;        // its file's name in the album's folder
  std::optional<double> seconds;
};

// "" for an album date as `--date` takes it, a year of four digits; else
// why not: "the date '99' is not a year of four digits (YYYY)".
std::string AlbumDateProblem(std::string_view date);

// The album's folder name ("Gravemire" for an empty or unusable one), at
// most `limit` bytes.
std::string AlbumFolderName(std::string_view album, std::size_t limit);
// "07 - Battle.ogg": the number padded to the width of `count`, the title
// made safe (or "entry-N" of the entry's index), cut at a character to fit
// `limit` bytes with the number and the extension kept.
std::string AlbumTrackName(std::size_t number, std::size_t count, std::string_view title,
                           std::string_view extension, uint32_t entryIndex, std::size_t limit);
// "<folder>.m3u8", the folder name cut to fit `limit` bytes.
std::string AlbumPlaylistName(std::string_view folderName, std::size_t limit);

// The playlist (.m3u8) of `lines`, the tracks that are there, in album order.
std::string AlbumPlaylist(const std::vector<AlbumLine>& lines);
// `!tags.m3u`, the tag file looping players (vgmstream's plugins) read
// beside the tracks: album-wide tags first, then each track's tags before
// its file name. UTF-8 with a byte order mark and CRLF line ends, which
// those players on Windows need for text that is not ASCII.
std::string AlbumTagsFile(const std::vector<AlbumLine>& lines, std::string_view album, std::string_view artist,
                          std::string_view date);

// The first TITLE comment of the Ogg Vorbis stream that starts with `head`,
// as valid UTF-8; "" when it has none, or only blanks.
std::string OwnVorbisTitle(std::span<const unsigned char> head);

// "battle" of "battle.ogg": the name without its last extension.
std::string WithoutExtension(std::string name);

}  // namespace libpak
