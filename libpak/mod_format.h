// A mod file: a zip of stored members holding `gravemire-mod.json` and the
// new tracks (docs/mod-format.md). Its manifest written and read, and the
// zip laid out as pieces, so pakx and the page make the same bytes: no
// time stamps (every member dated 1980-01-01 00:00), members in the
// manifest's order after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpak/names.h"
#include "libpak/pieces.h"

namespace libpak {

inline constexpr const char* kModManifestName = "gravemire-mod.json";
inline constexpr int kModFormat = 1;
// A manifest longer than this is refused unread: a mod of 10,000 changes
// needs about 4 MB.
inline constexpr uint64_t kModManifestMax = 8u << 20;

struct ModChange {
  uint32_t index = 0;
  std::string name;          // the entry's name, UTF-8 (decoded from the archive's code page)
  uint64_t beforeSize = 0;
  uint32_t beforeCrc = 0;
  std::string file;          // the member holding the new bytes
  uint64_t afterSize = 0;
  uint32_t afterCrc = 0;
  std::string afterSha256;   // 64 lower-case hex digits
};

struct ModManifest {
  int format = kModFormat;
  std::string name;
  std::string description;  // optional: "" leaves it out
  std::string author;       // optional
  std::string madeBy;       // "pakx 1.2.0"
  std::vector<ModChange> changes;  // by index, each index once
};

// A CRC-32 as the manifest and the messages write it: 8 lower-case hex digits.
std::string Hex32(uint32_t v);

// The manifest as JSON, in one layout (two-space indent, fixed key order).
std::string WriteModManifest(const ModManifest& m);

// The manifest from JSON: strict (one object, known keys with their types,
// no key twice, at most 16 levels deep, numbers whole and in range, hex in
// lower or upper case); `problem` says what is wrong, with where.
struct ManifestResult {
  std::optional<ModManifest> manifest;
  std::string problem;
};
ManifestResult ReadModManifest(std::string_view json);

// The file name of a change's track: the entry's file name as `extract`
// writes it, with the extension of the new data's type (`head`: its first
// kTypeProbeSize bytes, or all when shorter).
std::string ModTrackName(std::string_view rawName, uint32_t index, std::span<const unsigned char> head, CodePage cp);

// Those names made unique in the zip: one that another shares, ignoring
// case, or that is the manifest's, gets its entry number in front.
std::vector<std::string> ModFileNames(const std::vector<std::string>& safeNames,
                                      const std::vector<uint32_t>& indexes);

// The zip: the manifest (new bytes), then each change's track as
// Replacement k (k: position in m.changes), with their headers and the
// central directory as new bytes. Without zip64: none when the zip would
// reach 4 GiB.
std::optional<std::vector<Piece>> ModZipPieces(const ModManifest& m);

}  // namespace libpak
