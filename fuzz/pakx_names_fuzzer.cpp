// pakx's name decoding and the rewrite of an entry name into a file name.
// Input: one byte choosing the code page, four bytes of entry index, then
// the raw name bytes (any length, zero bytes included).
//
// A file name made from an entry name must be usable as one file directly
// inside the output folder on every platform: never empty, "." or "..", no
// separator, no control character, no character Windows refuses, no
// leading dot, no trailing dot or space, no reserved device name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpak/names.h"

namespace {

constexpr libpak::CodePage kCodePages[] = {
    libpak::CodePage::Windows1250, libpak::CodePage::Windows1251, libpak::CodePage::Windows1252,
    libpak::CodePage::Dos437,      libpak::CodePage::Dos850,      libpak::CodePage::Dos866,
    libpak::CodePage::Latin1,
};

// Code points of valid UTF-8; fails the run on anything else.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    FUZZ_CHECK(n != 0 && i + n <= s.size(), "not UTF-8");
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      FUZZ_CHECK((t & 0xC0) == 0x80, "not UTF-8");
      c = c << 6 | (t & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    FUZZ_CHECK(c >= kLeast[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF), "not UTF-8");
    out.push_back(c);
    i += n;
  }
  return out;
}

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Windows resolves these in every folder, with any extension and trailing
// spaces before it; COM and LPT take 1-9 and the superscripts 1, 2, 3.
bool IsReservedDevice(const std::u32string& name) {
  std::u32string base = name.substr(0, name.find(U'.'));
  while (!base.empty() && base.back() == U' ') base.pop_back();
  for (char32_t& c : base)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  for (const std::u32string_view plain : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"})
    if (base == plain) return true;
  if (base.size() != 4) return false;
  const std::u32string_view stem(base.data(), 3);
  const char32_t d = base[3];
  return (stem == U"COM" || stem == U"LPT") &&
         ((d >= U'1' && d <= U'9') || d == U'\u00B9' || d == U'\u00B2' || d == U'\u00B3');
}

void CheckFileName(const std::string& name, const char* what) {
  const std::string context = std::string(what) + ": ";
  FUZZ_CHECK(!name.empty(), (context + "empty").c_str());
  FUZZ_CHECK(name != "." && name != "..", (context + "a folder name").c_str());
  const std::u32string cps = DecodeUtf8(name);
  for (const char32_t c : cps) {
    FUZZ_CHECK(c != U'/' && c != U'\\', (context + "a separator").c_str());
    FUZZ_CHECK(!IsControl(c), (context + "a control character").c_str());
    FUZZ_CHECK(std::u32string_view(U"<>:\"|?*").find(c) == std::u32string_view::npos,
               (context + "a character Windows refuses").c_str());
  }
  FUZZ_CHECK(cps.front() != U'.', (context + "a leading dot").c_str());
  FUZZ_CHECK(cps.back() != U'.' && cps.back() != U' ', (context + "a trailing dot or space").c_str());
  FUZZ_CHECK(!IsReservedDevice(cps), (context + "a reserved device name").c_str());

  // Joined to the output folder it names one file directly inside it.
  const std::filesystem::path folder = "/out/folder";
  const std::filesystem::path joined = (folder / name).lexically_normal();
  FUZZ_CHECK(joined.parent_path() == folder, (context + "leaves the output folder").c_str());
  FUZZ_CHECK(joined.filename() == name, (context + "is not kept whole in the path").c_str());
  FUZZ_CHECK(std::filesystem::path(name).is_relative(), (context + "an absolute path").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const libpak::CodePage cp = kCodePages[data[0] % std::size(kCodePages)];
  const uint32_t index = data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24;
  const std::string raw(reinterpret_cast<const char*>(data + 5), size - 5);

  // Decoding: one code point per byte, valid UTF-8; printing hides controls.
  const std::string decoded = libpak::DecodeName(raw, cp);
  FUZZ_CHECK(DecodeUtf8(decoded).size() == raw.size(), "decoding is not one code point per byte");
  for (const char32_t c : DecodeUtf8(libpak::Printable(decoded)))
    FUZZ_CHECK(!IsControl(c), "a control character is printed");

  const std::string name = libpak::SafeFileName(raw, index, cp);
  CheckFileName(name, "file name");
  FUZZ_CHECK(libpak::SafeFileName(raw, index, cp) == name, "file name not deterministic");
  for (const libpak::ContentType t : {libpak::ContentType::Ogg, libpak::ContentType::Wav, libpak::ContentType::Data}) {
    const std::string typed = libpak::WithExtension(name, t);
    CheckFileName(typed, "file name with extension");
    CheckFileName(libpak::NumberedName(typed, index % 1000 + 2), "numbered file name");
  }
  return 0;
}
