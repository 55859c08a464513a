/*
 * Converts entry names between code pages, UTF-8 and code points, and makes file names from them.
 * Text is mostly decoded first, by Decode for code-page bytes or DecodeUtf8 for UTF-8, then
 * changed as whole code points and written by EncodeUtf8. SafeFileName and SafeFileNameUtf8 differ
 * only in decoder and fallback and share SafeName; IsDeviceName puts the same question to
 * IsReservedBase without changing the name. Printable, CutUtf8, WithExtension and NumberedName
 * skip decoding and work on the bytes.
 */
#include "libpak/names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace libpak {

namespace {

#include "libpak/codepages.inc"

// A table gives the characters of bytes 0x80-0xFF, 128 of them; Decode and EncodeCodePage both
// count on that length. Null means that a byte is its own code point, so a code page added to the
// enum without a case here would be treated as Latin-1.
const char16_t* UpperHalf(CodePage cp) {
  switch (cp) {
    case CodePage::Windows1250: return kWindows1250;
    case CodePage::Windows1251: return kWindows1251;
    case CodePage::Windows1252: return kWindows1252;
    case CodePage::Dos437: return kDos437;
    case CodePage::Dos850: return kDos850;
    case CodePage::Dos866: return kDos866;
    case CodePage::Latin1: return nullptr;  // bytes are the code points
  }
  return nullptr;
}

std::u32string Decode(std::string_view raw, CodePage cp) {
  const char16_t* upper = UpperHalf(cp);
  std::u32string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x80 || !upper ? char32_t{b} : char32_t{upper[b - 0x80]});
  }
  return out;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. Surrogates are not
// tested for here; DecodeUtf8 lets none through.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

bool IsForbidden(char32_t c) {
  return IsControl(c) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

char32_t AsciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Device names Windows resolves in every folder, whatever the extension.
// COM and LPT take the digits 1-9 and the superscripts 1, 2, 3.
bool IsReservedBase(std::u32string base) {
  while (!base.empty() && base.back() == U' ') base.pop_back();
  // Trailing spaces are dropped above, so the "con " of "con .txt" counts as CON.
  for (char32_t& c : base) c = AsciiUpper(c);
  static constexpr std::array<std::u32string_view, 6> kPlain = {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$",
                                                                U"CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) return true;
  if (base.size() != 4) return false;
  const std::u32string_view stem(base.data(), 3);
  const char32_t d = base[3];
  return (stem == U"COM" || stem == U"LPT") &&
         ((d >= U'1' && d <= U'9') || d == U'\u00B9' || d == U'\u00B2' || d == U'\u00B3');
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char a = s[s.size() - suffix.size() + i];
    // The casts are needed: std::tolower is undefined for negative values other than EOF, and a
    // plain char from UTF-8 can be negative.
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// At most one prefix is taken off, so "CP1252" and "ibm850" parse but "windows-cp1252" does not.
std::optional<CodePage> ParseCodePage(std::string_view text) {
  std::string t = Lower(text);
  for (const std::string_view prefix : {"windows-", "cp", "ibm"}) {
    if (t.rfind(prefix, 0) == 0) {
      t.erase(0, prefix.size());
      break;
    }
  }
  if (t == "1250") return CodePage::Windows1250;
  if (t == "1251") return CodePage::Windows1251;
  if (t == "1252") return CodePage::Windows1252;
  if (t == "437") return CodePage::Dos437;
  if (t == "850") return CodePage::Dos850;
  if (t == "866") return CodePage::Dos866;
  if (t == "28591" || t == "latin1" || t == "iso-8859-1") return CodePage::Latin1;
  return std::nullopt;
}

const std::vector<std::string_view>& CodePageNames() {
  static const std::vector<std::string_view> names{"1252", "1250", "1251", "437", "850", "866", "latin1"};
  return names;
}

std::string DecodeName(std::string_view raw, CodePage cp) { return EncodeUtf8(Decode(raw, cp)); }

std::string Printable(std::string_view utf8) {
  std::string out(utf8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    // The bytes of a multi-byte character are 0x80 or above, so this test cannot hit part of one.
    if (b < 0x20 || b == 0x7F) out[i] = '?';
    // C1 controls: U+0080-U+009F are C2 80 - C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      out.replace(i, 2, "?");
    }
  }
  return out;
}

namespace {

// SafeFileName's rules over decoded text; `fallback` for an empty result.
std::string SafeName(std::u32string name, std::string_view fallback) {
  // Leading dots are rewritten before trailing ones are dropped, so "..." becomes "___" and not
  // the fallback.
  for (char32_t& c : name)
    if (IsForbidden(c)) c = U'_';
  // A leading dot hides the file, and "." and ".." are folders.
  for (char32_t& c : name) {
    if (c != U'.') break;
    c = U'_';
  }
  // Windows drops trailing dots and spaces itself; drop them everywhere.
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
  if (name.empty()) return std::string(fallback);
  // Just the part before the first dot counts: "nul.tar.gz" becomes "_nul.tar.gz".
  if (IsReservedBase(name.substr(0, name.find(U'.')))) name.insert(name.begin(), U'_');
  return EncodeUtf8(name);
}

}  // namespace

std::string SafeFileName(std::string_view raw, uint32_t index, CodePage cp) {
  return SafeName(Decode(raw, cp), "entry-" + std::to_string(index));
}

std::string SafeFileNameUtf8(std::string_view utf8, std::string_view fallback) {
  return SafeName(DecodeUtf8(utf8), fallback);
}

std::string SafeNamePart(std::string_view utf8, std::string_view fallback) {
  std::u32string name = DecodeUtf8(utf8);
  for (char32_t& c : name)
    if (IsForbidden(c)) c = U'_';
  return name.empty() ? std::string(fallback) : EncodeUtf8(name);
}

std::string_view CutUtf8(std::string_view utf8, std::size_t bytes) {
  if (utf8.size() <= bytes) return utf8;
  // utf8[cut] can be read because the text is longer than `bytes`. Stepping back over continuation
  // bytes (10xxxxxx) keeps a character whole: "é" (C3 A9) cut to 1 byte gives "".
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return utf8.substr(0, cut);
}

std::string EncodeCodePage(std::string_view utf8, CodePage cp, char missing) {
  const char16_t* upper = UpperHalf(cp);
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : DecodeUtf8(utf8)) {
    // Tested before the Latin-1 branch, so U+0080-U+009F become `missing` even there.
    if (IsControl(c)) {
      out += missing;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (!upper) {
      out += c <= 0xFF ? static_cast<char>(c) : missing;
    } else {
      // A code point above U+FFFF equals no 16-bit table value, so it ends as `missing`. The
      // position found is the byte less 0x80.
      const char16_t* found = std::find(upper, upper + 128, c);
      out += found != upper + 128 ? static_cast<char>(0x80 + (found - upper)) : missing;
    }
  }
  return out;
}

bool IsDeviceName(std::string_view utf8) {
  std::u32string name = DecodeUtf8(utf8);
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
  return !name.empty() && IsReservedBase(name.substr(0, name.find(U'.')));
}

std::u32string DecodeUtf8(std::string_view s, bool* valid) {
  std::u32string out;
  out.reserve(s.size());
  if (valid) *valid = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a continuation byte, or 0xF8 and above, gives 0, which makes
    // `ok` false before another byte is read.
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = c << 6 | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 AF would give 0x2F, but two bytes must give at least 0x80, so it is refused.
    ok = ok && c >= kLeast[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!ok) {
      if (valid) *valid = false;
      out += U'\uFFFD';
      // Moves on by one byte and not n, so what follows a broken sequence is still read: E2 41
      // gives U+FFFD and "A".
      ++i;
      continue;
    }
    out += c;
    i += n;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char32_t c : s) AppendUtf8(out, c);
  return out;
}

std::string ValidUtf8(std::string_view s) { return EncodeUtf8(DecodeUtf8(s)); }

std::string WithExtension(std::string name, ContentType type) {
  const std::string_view ext = TypeExtension(type);
  // A type without an extension leaves the name alone. Another extension is kept: with ".ogg",
  // "a.mp3" becomes "a.mp3.ogg".
  if (!ext.empty() && !EndsWithNoCase(name, ext)) name += ext;
  return name;
}

std::string NumberedName(std::string_view name, unsigned n) {
  std::size_t dot = name.rfind('.');
  // Without a dot, or with just a leading one, the number goes at the end: "track" gives
  // "track_3", ".ogg" gives ".ogg_3".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out += '_';
  out += std::to_string(n);
  out += name.substr(dot);
  return out;
}

}  // namespace libpak
