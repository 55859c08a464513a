// Entry names: code-page decoding, and the rewrite into a file name that
// cannot leave the output folder. The rewrite is the same on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpak/audio.h"

namespace libpak {

enum class CodePage { Windows1250, Windows1251, Windows1252, Dos437, Dos850, Dos866, Latin1 };

// "1252", "cp1252", "windows-1252", "latin1", "28591", "437", ...
std::optional<CodePage> ParseCodePage(std::string_view text);
// One name of each code page, the default first (--codepage's completions).
const std::vector<std::string_view>& CodePageNames();

// The code-page bytes as UTF-8. Every byte maps to one code point.
std::string DecodeName(std::string_view raw, CodePage cp);

// UTF-8 for printing on a line: control characters become '?'.
std::string Printable(std::string_view utf8);

// The file name for an entry: decoded, then
//   control characters and <>:"/\|?* become '_', leading dots become '_',
//   trailing dots and spaces are dropped, a reserved Windows device name
//   (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) gets a leading
//   '_', an empty result becomes "entry-<index>".
// The result is UTF-8, never empty, never "." or "..", and has no separator.
std::string SafeFileName(std::string_view raw, uint32_t index, CodePage cp);

// Whether a file name (UTF-8, no folder) is one of the device names above,
// which Windows opens as the device in any folder ("NUL", "com1.txt").
bool IsDeviceName(std::string_view utf8);

// The same rules for a name given as UTF-8 (a title the user wrote);
// `fallback` when nothing is left.
std::string SafeFileNameUtf8(std::string_view utf8, std::string_view fallback);

// Text for the middle of a file name ("12 - <text>.ogg"): control
// characters and <>:"/\|?* become '_'; what matters only at the start or
// the end of a whole name (dots, spaces, device names such as CON) stays.
// `fallback` when `utf8` is empty.
std::string SafeNamePart(std::string_view utf8, std::string_view fallback);

// The longest start of `utf8` of at most `bytes` bytes that ends on a
// character boundary.
std::string_view CutUtf8(std::string_view utf8, std::size_t bytes);

// UTF-8 text in a single-byte code page; a character the code page does
// not have (and any control character) becomes `missing`.
std::string EncodeCodePage(std::string_view utf8, CodePage cp, char missing = '?');

// UTF-8 decoded; each byte of an invalid sequence becomes U+FFFD, and
// *valid (when given) says whether there was any.
std::u32string DecodeUtf8(std::string_view utf8, bool* valid = nullptr);
// `s` with every invalid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);
// Code points as UTF-8.
std::string EncodeUtf8(std::u32string_view s);

// Appends ".ogg"/".wav" unless `name` already ends in it (any case).
std::string WithExtension(std::string name, ContentType type);

// "name_3.ogg" from "name.ogg" (before the last dot, unless it leads).
std::string NumberedName(std::string_view name, unsigned n);

}  // namespace libpak
