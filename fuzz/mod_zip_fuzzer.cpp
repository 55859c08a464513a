// A mod file as pakx reads it: the input is the whole zip. Whatever it
// holds, the reader stays inside it and says what is wrong or gives
// members that are what a mod may hold: plain relative names, each once
// ignoring case, stored data inside the file before the central directory,
// no two overlapping. An accepted manifest written again and read back is
// the same manifest, and the zip pakx would write of it reads back whole.
#include <algorithm>
#include <cstdint>
#include <set>

#include "fuzz/fuzz_support.h"
#include "fuzz/mod_zip.h"
#include "libpak/extract_plan.h"

namespace {

bool SameManifest(const libpak::ModManifest& a, const libpak::ModManifest& b) {
  if (a.format != b.format || a.name != b.name || a.description != b.description || a.author != b.author ||
      a.madeBy != b.madeBy || a.changes.size() != b.changes.size())
    return false;
  for (std::size_t i = 0; i < a.changes.size(); ++i) {
    const libpak::ModChange &x = a.changes[i], &y = b.changes[i];
    if (x.index != y.index || x.name != y.name || x.beforeSize != y.beforeSize || x.beforeCrc != y.beforeCrc ||
        x.file != y.file || x.afterSize != y.afterSize || x.afterCrc != y.afterCrc || x.afterSha256 != y.afterSha256)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const unsigned char> file(data, size);
  const libpak::ModReader r = fuzzmod::ReadMod(file);
  std::set<std::string> names;
  for (const libpak::ZipMember& m : r.Tracks()) {
    FUZZ_CHECK(m.data <= size && m.size <= size - m.data, "member data outside the file");
    FUZZ_CHECK(!m.name.empty() && m.name[0] != '/' && m.name.find('\\') == std::string::npos, "a bad name accepted");
    FUZZ_CHECK(m.name != ".." && m.name.rfind("../", 0) != 0 && m.name.find("/../") == std::string::npos &&
                   (m.name.size() < 3 || m.name.substr(m.name.size() - 3) != "/.."),
               "a name leaving the folder accepted");
    FUZZ_CHECK(names.insert(libpak::FoldCase(m.name)).second, "a duplicate name accepted");
  }
  if (!r.Problem().empty()) return 0;
  FUZZ_CHECK(r.Done(), "the reader stopped without a verdict");
  // Written again, read again: the same.
  const std::string json = libpak::WriteModManifest(r.Manifest());
  const libpak::ManifestResult again = libpak::ReadModManifest(json);
  FUZZ_CHECK(again.manifest.has_value(), "a manifest pakx writes is refused");
  FUZZ_CHECK(SameManifest(*again.manifest, r.Manifest()), "a manifest changes when written again");
  // As a zip of its own, tracks of the sizes it names (small ones only).
  uint64_t total = 0;
  for (const libpak::ModChange& c : r.Manifest().changes) total += c.afterSize;
  if (total > (1u << 20) || r.Manifest().changes.size() > 64) return 0;
  libpak::ModManifest m = r.Manifest();
  std::vector<std::vector<unsigned char>> tracks;
  std::set<std::string> files;
  for (std::size_t k = 0; k < m.changes.size(); ++k) {
    m.changes[k].file = "track-" + std::to_string(k) + ".ogg";
    tracks.emplace_back(static_cast<std::size_t>(m.changes[k].afterSize), static_cast<unsigned char>(k));
    m.changes[k].afterCrc = libpak::Crc32(0, tracks.back());
  }
  const auto pieces = libpak::ModZipPieces(m);
  FUZZ_CHECK(pieces.has_value(), "a small mod cannot be laid out");
  const std::vector<unsigned char> zip = fuzzmod::Build(*pieces, tracks);
  const libpak::ModReader back = fuzzmod::ReadMod(zip);
  FUZZ_CHECK(back.Problem().empty(), "the zip pakx writes does not read back");
  FUZZ_CHECK(SameManifest(back.Manifest(), m), "the zip pakx writes holds another manifest");
  FUZZ_CHECK(back.Tracks().size() == m.changes.size(), "the zip pakx writes holds other members");
  for (std::size_t k = 0; k < m.changes.size(); ++k)
    FUZZ_CHECK(std::equal(tracks[k].begin(), tracks[k].end(), zip.begin() + static_cast<std::ptrdiff_t>(back.Tracks()[k].data)),
               "a track of the zip pakx writes is not where the reader finds it");
  return 0;
}
