/*
 * Judges one replacement file: the head of the old entry gives the type and audio format to match,
 * the new file is fed to Preflight in slices, and the findings are sorted into problems and
 * accepted mismatches.
 */
#include "pakx/replace_check.h"

#include <algorithm>
#include <cerrno>

#include "libpak/audio.h"
#include "libpak/preflight.h"
#include "pakx/io.h"
#include "pakx/report.h"

namespace pakx {

namespace {
constexpr std::size_t kSlice = 1u << 20;
}

ReplacementVerdict CheckReplacement(const ArchiveFile& a, const Entry& e, const ReplacementFile& file, bool force) {
  ReplacementVerdict v;
  // The entry's type, channels and rate, as `list --long` reads them.
  std::vector<unsigned char> head(kAudioHeadSize);
  std::size_t got = 0;
  if (const int err = ReadEntryBytes(a, e, 0, head.data(), head.size(), &got)) {
    v.problems.push_back(CannotMessage("read", a.path, err));
    return v;
  }
  head.resize(got);
  PreflightTarget target;
  target.type = DetectType(head);
  uint32_t serial = 0;
  if (target.type == ContentType::Ogg) target.format = OggVorbisHeader(head, &serial);
  if (target.type == ContentType::Wav) target.format = WavFormat(head, static_cast<uint64_t>(e.size));

  Preflight check(file.path, target, file.size);
  std::vector<unsigned char> slice(static_cast<std::size_t>(std::min<uint64_t>(file.size, kSlice)));
  // A file of 2.5 MiB is fed as 1, 1 and 0.5 MiB, in order from byte 0; an empty one feeds nothing
  // and is left to Finish. The loop ends early once the check wants no more.
  for (uint64_t at = 0; at < file.size && check.WantsMore();) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(file.size - at, kSlice));
    std::size_t n = 0;
    if (const int err = io::ReadFully(*a.io, file.handle, slice.data(), want, at, &n)) {
      v.problems.push_back(CannotMessage("read", file.path, err));
      return v;
    }
    if (n == 0) break;  // shorter than it was: the verdict says it is cut
    check.Feed({slice.data(), n});
    at += n;
  }
  PreflightResult r = check.Finish();
  v.problems = std::move(r.refusals);
  // With force the mismatches alone change lists; refusals were put into problems above and stay
  // there.
  for (std::string& m : r.mismatches) (force ? v.accepted : v.problems).push_back(std::move(m));
  return v;
}

}  // namespace pakx
