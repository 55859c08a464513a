// Reading a mod file, strictly (libpak/zip_read.h, libpak/mod_format.h),
// without I/O: the reader says which byte range it wants next and is given
// those bytes; pakx answers with reads, the page with File.slice. At the
// end it holds the manifest and, for each change, the member of its track,
// or the first problem.
//
// Beyond the zip's own rules: the zip holds gravemire-mod.json (at most
// kModManifestMax bytes, its CRC-32 as the zip gives it) and for each
// change the member its "after.file" names, of the size and CRC-32 the
// manifest gives; nothing else. The tracks' bytes are the caller's to
// check against their CRC-32 and SHA-256 (it reads them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpak/directory.h"
#include "libpak/mod_format.h"
#include "libpak/zip_read.h"

namespace libpak {

class ModReader {
 public:
  explicit ModReader(uint64_t fileSize);
  struct Range {
    uint64_t at = 0;
    uint64_t size = 0;
  };
  // Nothing once done: a problem, or the manifest read.
  std::optional<Range> Wanted() const;
  // The bytes of the range Wanted() gave (fewer: the file ended there).
  void Give(std::span<const unsigned char> bytes);
  // "" while none; else what follows the file's name in a sentence:
  // " is not a zip file (...)", ": member 'x' is compressed ...".
  const std::string& Problem() const { return problem_; }
  bool Done() const { return step_ == Step::Done; }
  const ModManifest& Manifest() const { return manifest_; }
  // tracks[k]: the member of Manifest().changes[k].
  const std::vector<ZipMember>& Tracks() const { return tracks_; }

 private:
  enum class Step { Tail, Zip64, Directory, LocalHeader, Manifest, Done };
  void Fail(std::string problem);
  void Match();
  uint64_t size_;
  Step step_ = Step::Tail;
  ZipEnd end_;
  std::vector<ZipMember> members_;
  std::size_t next_ = 0;  // LocalHeader: the member whose header is wanted
  std::size_t manifestMember_ = SIZE_MAX;
  std::string problem_;
  ModManifest manifest_;
  std::vector<ZipMember> tracks_;
};

// How one change of a mod meets an archive's directory.
struct ModFit {
  enum class Kind : uint8_t { Fits, Applied, Refused };
  Kind kind = Kind::Refused;
  std::string message;  // Refused: why, naming the entry
};
// Whether AssessModChange needs the CRC-32 of the entry's data: when its
// size is the mod's before or after size (and the entry is there, named so,
// and good).
bool ModFitNeedsCrc(const Directory& dir, const ModChange& c, CodePage cp);
// The entry at c.index must be named c.name and hold the "before" bytes
// (Fits) or the "after" bytes (Applied); `crc` is read only when needed.
ModFit AssessModChange(const Directory& dir, const ModChange& c, uint32_t crc, CodePage cp);

}  // namespace libpak
