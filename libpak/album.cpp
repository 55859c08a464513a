/*
 * Builds the text around an album: file and folder names cut to a byte limit, an extended M3U
 * playlist, a tag file, and a title read from a Vorbis stream. The functions share no state; each
 * works from its arguments and returns a string. The playlist and the tag file write the title and
 * file name of an AlbumLine as given, so names have to be settled before either is built.
 */
#include "libpak/album.h"

#include <algorithm>

#include "libpak/audio.h"
#include "libpak/names.h"
#include "libpak/track_tags.h"

namespace libpak {

namespace {

// A number wider than `width` stays whole: (7, 2) gives "07", (123, 2) gives "123". The comparison
// keeps the unsigned subtraction from wrapping.
std::string Padded(std::size_t n, std::size_t width) {
  std::string s = std::to_string(n);
  return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}

// "# @KEY value" (`mark` '@', for every track after it) or "# %KEY value"
// ('%', for the next track). Readers take the key up to a second mark when
// the line has one, so a value holding the mark gets the key closed by it.
std::string TagLine(char mark, std::string_view key, std::string_view value) {
  std::string line = "# ";
  line += mark;
  line += key;
  if (value.find(mark) != std::string_view::npos) line += mark;
  // Values line up where the key allows: "ALBUM" with its mark takes 6 places and gets 6 spaces,
  // "ALBUMARTIST" takes 12 and still gets the one space that parts key from value.
  line.append(std::max<std::size_t>(1, 12 - std::min<std::size_t>(12, key.size() + 1)), ' ');
  line += value;
  return line + "\r\n";
}

}  // namespace

std::string AlbumDateProblem(std::string_view date) {
  const bool year = date.size() == 4 && date.find_first_not_of("0123456789") == std::string_view::npos;
  return year ? std::string() : "the date '" + Printable(ValidUtf8(date)) + "' is not a year of four digits (YYYY)";
}

std::string AlbumFolderName(std::string_view album, std::size_t limit) {
  // The trim has to follow the cut, which can expose a dot or space that Windows drops from the
  // end of a name: cut to "Vol.", the folder becomes "Vol". One character is kept, so trimming
  // cannot empty the name.
  std::string name = std::string(CutUtf8(SafeFileNameUtf8(album, "Gravemire"), limit));
  while (name.size() > 1 && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name;
}

std::string AlbumTrackName(std::size_t number, std::size_t count, std::string_view title,
                           std::string_view extension, uint32_t entryIndex, std::size_t limit) {
  // Equal widths make a sort by name follow album order: track 7 of 120 starts with "007 - ".
  const std::string prefix = Padded(number, std::to_string(count).size()) + " - ";
  // With a limit of 20, "07 - " and ".ogg" leave 11 bytes for the title. When they fill the limit,
  // 1 stands in for a difference that would wrap.
  const std::size_t room = limit > prefix.size() + extension.size() ? limit - prefix.size() - extension.size() : 1;
  const std::string part = SafeNamePart(title, "entry-" + std::to_string(entryIndex));
  return prefix + std::string(CutUtf8(part, room)) + std::string(extension);
}

std::string AlbumPlaylistName(std::string_view folderName, std::size_t limit) {
  // The 5 is the length of ".m3u8"; a smaller limit leaves no bytes for the folder name.
  return std::string(CutUtf8(folderName, limit - std::min<std::size_t>(limit, 5))) + ".m3u8";
}

std::string AlbumPlaylist(const std::vector<AlbumLine>& lines) {
  std::string text = "#EXTM3U\n";
  for (const AlbumLine& l : lines) {
    // -1 is the M3U convention for an unknown length.
    text += "#EXTINF:" + (l.seconds ? std::to_string(LengthWholeSeconds(*l.seconds)) : std::string("-1")) + "," +
            l.title + "\n";
    text += l.name + "\n";
  }
  return text;
}

std::string AlbumTagsFile(const std::vector<AlbumLine>& lines, std::string_view album, std::string_view artist,
                          std::string_view date) {
  std::string text = "\xEF\xBB\xBF";
  text += TagLine('@', "ALBUM", Printable(ValidUtf8(album)));
  if (!artist.empty()) {
    text += TagLine('@', "ARTIST", Printable(ValidUtf8(artist)));
    text += TagLine('@', "ALBUMARTIST", Printable(ValidUtf8(artist)));
  }
  if (!date.empty()) text += TagLine('@', "DATE", date);
  for (const AlbumLine& l : lines) {
    text += "\r\n";
    text += TagLine('%', "TITLE", l.title);
    text += TagLine('%', "TRACK", std::to_string(l.number));
    text += l.name + "\r\n";
  }
  return text;
}

// A WAV file's INAM is not taken: INFO text carries no encoding, so its
// bytes may read as anything.
std::string OwnVorbisTitle(std::span<const unsigned char> head) {
  const std::optional<VorbisComments> c = OggVorbisComments(head);
  if (!c) return "";
  for (const std::string& comment : c->comments) {
    // "TITLE" has five letters, so this also drops comments without '='. Later '=' signs belong to
    // the value: "title=A=B" gives "A=B".
    const std::size_t eq = comment.find('=');
    if (eq != 5) continue;
    std::string key = comment.substr(0, eq);
    for (char& ch : key) ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (key != "TITLE") continue;
    const std::string value = ValidUtf8(comment.substr(eq + 1));
    // The first TITLE decides: when it is blank, a later one is not tried.
    return value.find_first_not_of(" \t") == std::string::npos ? "" : value;
  }
  return "";
}

std::string WithoutExtension(std::string name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot is no extension: ".ogg" stays, "a.b.ogg" gives "a.b".
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

}  // namespace libpak
