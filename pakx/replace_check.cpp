/*
 * Reads both sides of a replacement: the start of the old entry for its type and audio format,
 * then the new bytes in one pass that feeds a CRC-32 and the pre-flight together. What EntryTarget
 * fills in is what CheckBytes takes as `target`; without one, only the CRC-32 and the length are
 * looked at.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/replace_check.h"

#include <algorithm>
#include <cerrno>

#include "libpak/audio.h"
#include "libpak/crc32.h"
#include "pakx/io.h"
#include "pakx/report.h"

namespace pakx {

namespace {
constexpr std::size_t kSlice = 1u << 20;
}

int EntryTarget(const ArchiveFile& a, const Entry& e, PreflightTarget* target) {
  std::vector<unsigned char> head(kAudioHeadSize);
  std::size_t got = 0;
  if (const int err = ReadEntryBytes(a, e, 0, head.data(), head.size(), &got)) return err;
  // An entry shorter than the head gives fewer bytes; the rest of the buffer is zero fill and must
  // not reach the parsers.
  head.resize(got);
  *target = {};
  target->type = DetectType(head);
  uint32_t serial = 0;
  if (target->type == ContentType::Ogg) target->format = OggVorbisHeader(head, &serial);
  if (target->type == ContentType::Wav) target->format = WavFormat(head, static_cast<uint64_t>(e.size));
  return 0;
}

// Look at readError first: a failed read returns before Finish(), so an empty problems list means
// nothing then.
ReplacementVerdict CheckBytes(io::Io& io, io::Handle h, uint64_t offset, uint64_t size, const std::string& name,
                              const PreflightTarget* target, bool force) {
  ReplacementVerdict v;
  std::optional<Preflight> check;
  if (target) check.emplace(name, *target, size);
  std::vector<unsigned char> slice(static_cast<std::size_t>(std::min<uint64_t>(size, kSlice)));
  // Every byte is read, also after the pre-flight's verdict: the CRC-32
  // pins what was checked to what is copied.
  uint64_t at = 0;
  // 2.5 MiB goes through as 1, 1 and 0.5 MiB; size 0 skips the loop and leaves the CRC-32 at 0.
  while (at < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - at, kSlice));
    std::size_t n = 0;
    if (const int err = io::ReadFully(io, h, slice.data(), want, offset + at, &n)) {
      v.readError = err;
      return v;
    }
    if (n == 0) break;  // shorter than it was: the verdict says it is cut
    v.crc = Crc32(v.crc, {slice.data(), n});
    if (check && check->WantsMore()) check->Feed({slice.data(), n});
    at += n;
    if (n < want) break;
  }
  if (check) {
    PreflightResult r = check->Finish();
    v.problems = std::move(r.refusals);
    // force diverts the mismatches only; refusals are in problems already and stay there.
    for (std::string& m : r.mismatches) (force ? v.accepted : v.problems).push_back(std::move(m));
  }
  if (at < size) v.problems.push_back("'" + name + "' got shorter while pakx read it");
  return v;
}

}  // namespace pakx
