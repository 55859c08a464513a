/*
 * Walks a mod's zip from its end to its manifest as a state machine that reads nothing itself: the
 * caller alternates Wanted() and Give() until Wanted() is empty. What one step parses (end_, then
 * members_, then manifest_) gives the next step its range, so the steps cannot change places.
 * Match() then pairs the changes with members, and a refusal goes through Fail(), which also ends
 * the walk. The functions after the reader are apart from it: ModFitNeedsCrc tells whether an
 * entry's CRC must be known before AssessModChange compares that entry with a change.
 */
#include "libpak/mod_read.h"

#include <algorithm>
#include <map>

#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/names.h"

namespace libpak {

namespace {

// A central directory longer than this is refused unread: no mod needs one.
constexpr uint64_t kDirectoryMax = 64u << 20;

// "8.0 MiB", as pakx gives amounts of that size.
std::string Amount(uint64_t n) {
  // Rounds to the nearest tenth in whole numbers, by adding half of 2^20 before the shift:
  // 9,000,000 bytes give 90,524,288 >> 20 = 86, so "8.6 MiB".
  const uint64_t tenths = (n * 10 + (1u << 19)) >> 20;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}


}  // namespace

ModReader::ModReader(uint64_t fileSize) : size_(fileSize) {}

// Done() is true after a failure too, and manifest_ and tracks_ may already be filled in part, so
// callers look at Problem() before using them.
void ModReader::Fail(std::string problem) {
  problem_ = std::move(problem);
  step_ = Step::Done;
}

std::optional<ModReader::Range> ModReader::Wanted() const {
  switch (step_) {
    case Step::Tail: {
      const uint64_t n = std::min<uint64_t>(size_, kZipTailWanted);
      return Range{size_ - n, n};
    }
    case Step::Zip64: return Range{end_.zip64At, kZip64EndSize};
    case Step::Directory: return Range{end_.directory, end_.directorySize};
    case Step::LocalHeader: {
      const ZipMember& m = members_[next_];
      // A local header has 30 fixed bytes and two fields with 16-bit lengths, so 131,100 bytes
      // hold the longest one. The inner min keeps the subtraction from wrapping when m.header lies
      // past the file's end.
      return Range{m.header, std::min<uint64_t>(30 + 2 * 65535, size_ - std::min(size_, m.header))};
    }
    case Step::Manifest: {
      const ZipMember& m = members_[manifestMember_];
      return Range{m.data, m.size};
    }
    case Step::Done: return std::nullopt;
  }
  return std::nullopt;
}

void ModReader::Give(std::span<const unsigned char> bytes) {
  if (const auto want = Wanted(); want && bytes.size() < want->size) return Fail(" got shorter while it was read");
  switch (step_) {
    case Step::Tail:
      end_ = ParseZipEnd(bytes, size_);
      if (!end_.problem.empty()) return Fail(" " + end_.problem);
      step_ = end_.zip64 ? Step::Zip64 : Step::Directory;
      // With zip64 the directory's size is checked after ParseZip64End instead, because that call
      // may still change end_.
      if (step_ == Step::Directory && end_.directorySize > kDirectoryMax)
        return Fail(" has a central directory of more than 64 MiB; no mod needs one");
      break;
    case Step::Zip64:
      ParseZip64End(bytes, size_, &end_);
      if (!end_.problem.empty()) return Fail(" " + end_.problem);
      if (end_.directorySize > kDirectoryMax)
        return Fail(" has a central directory of more than 64 MiB; no mod needs one");
      step_ = Step::Directory;
      break;
    case Step::LocalHeader: {
      if (const std::string why = ParseZipLocalHeader(bytes, size_, end_.directory, &members_[next_]); !why.empty())
        return Fail(": " + why);
      // Leaves step_ as it is, so Wanted() asks for the next member's header; the checks below run
      // once, when all headers are parsed.
      if (++next_ < members_.size()) return;
      if (const std::string why = ZipOverlaps(members_, end_); !why.empty()) return Fail(": " + why);
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i].name == kModManifestName) manifestMember_ = i;
      if (manifestMember_ == SIZE_MAX) return Fail(std::string(" is not a mod: it holds no ") + kModManifestName);
      if (members_[manifestMember_].size > kModManifestMax)
        return Fail(std::string("'s ") + kModManifestName + " is " + Amount(members_[manifestMember_].size) +
                    "; a mod's is at most " + Amount(kModManifestMax) + " (it was not read)");
      step_ = Step::Manifest;
      break;
    }
    case Step::Directory: {
        ZipListing listing = ParseZipDirectory(bytes, end_, size_);
        if (!listing.problems.empty()) return Fail(": " + listing.problems[0]);
        members_ = std::move(listing.members);
      // Must stop here: the LocalHeader step indexes members_[0] at once.
      if (members_.empty()) return Fail(std::string(" is not a mod: it holds no ") + kModManifestName);
      step_ = Step::LocalHeader;
      break;
    }
    case Step::Manifest: {
      const ZipMember& m = members_[manifestMember_];
      // Checked before the JSON is parsed, so damaged bytes are reported as damage and not as a
      // syntax error.
      if (bytes.size() != m.size || Crc32(0, bytes) != m.crc)
        return Fail(std::string("'s ") + kModManifestName + " does not have the CRC-32 the zip gives it (damaged)");
      ManifestResult r = ReadModManifest({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      if (!r.manifest) return Fail(std::string("'s ") + kModManifestName + " " + r.problem);
      manifest_ = std::move(*r.manifest);
      Match();
      break;
    }
    case Step::Done: break;
  }
}

void ModReader::Match() {
  std::map<std::string, const ZipMember*> byName;
  // The pointers stay good because members_ does not change any more. The manifest is left out, so
  // a change that names it as its track is refused.
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (i != manifestMember_) byName[members_[i].name] = &members_[i];
  for (const ModChange& c : manifest_.changes) {
    const auto it = byName.find(c.file);
    if (it == byName.end())
      return Fail(": the change of entry " + std::to_string(c.index) + " '" + Printable(c.name) + "' names '" +
                  Printable(c.file) + "', which the zip does not hold");
    if (it->second->size != c.afterSize || it->second->crc != c.afterCrc)
      return Fail(": '" + Printable(c.file) + "' has " + std::to_string(it->second->size) + " bytes and CRC " +
                  Hex32(it->second->crc) + " in the zip, but " + std::to_string(c.afterSize) + " and " +
                  Hex32(c.afterCrc) + " in " + kModManifestName);
    tracks_.push_back(*it->second);
    // Taking the member out makes a second change that names it fail the lookup above, and leaves
    // in byName just the members no change names.
    byName.erase(it);
  }
  if (!byName.empty())
    return Fail(" holds '" + Printable(byName.begin()->first) + "', which no change of its " + kModManifestName +
                " names; a mod holds its tracks and nothing else");
  step_ = Step::Done;
}

namespace {

// The entry c names, or the refusal.
const Entry* Named(const Directory& dir, const ModChange& c, CodePage cp, std::string* why) {
  if (c.index >= dir.entries.size()) {
    *why = "the archive has no entry " + std::to_string(c.index) + " ('" + Printable(c.name) + "'): it has " +
           std::to_string(dir.entries.size()) + " entries";
    return nullptr;
  }
  const Entry& e = dir.entries[c.index];
  // The name is compared after decoding with `cp`, so the same archive can be refused under
  // another code page.
  if (DecodeName(e.RawName(), cp) != c.name) {
    *why = EntryLabel(e, cp) + " is not the one this mod replaces: the mod expects entry " + std::to_string(c.index) +
           " '" + Printable(c.name) + "'";
    return nullptr;
  }
  if (const std::string defect = EntryDefect(e, dir.fileSize); !defect.empty()) {
    *why = EntryLabel(e, cp) + " is damaged (" + defect + "); the mod cannot tell what it holds";
    return nullptr;
  }
  return &e;
}

}  // namespace

bool ModFitNeedsCrc(const Directory& dir, const ModChange& c, CodePage cp) {
  std::string why;
  const Entry* e = Named(dir, c, cp, &why);
  return e != nullptr && (uint64_t(e->size) == c.beforeSize || uint64_t(e->size) == c.afterSize);
}

ModFit AssessModChange(const Directory& dir, const ModChange& c, uint32_t crc, CodePage cp) {
  ModFit f;
  const Entry* e = Named(dir, c, cp, &f.message);
  // f starts as Refused, and Named has already written the message.
  if (e == nullptr) return f;
  const uint64_t size = uint64_t(e->size);
  // Applied is tested first, so a change whose before and after are alike counts as applied.
  if (size == c.afterSize && crc == c.afterCrc) {
    f.kind = ModFit::Kind::Applied;
  } else if (size == c.beforeSize && crc == c.beforeCrc) {
    f.kind = ModFit::Kind::Fits;
  } else if (size != c.beforeSize && size != c.afterSize) {
    f.message = EntryLabel(*e, cp) + " is not the one this mod replaces: " + std::to_string(size) +
                " bytes, the mod expects " + std::to_string(c.beforeSize);
  } else {
    f.message = EntryLabel(*e, cp) + " is not the one this mod replaces: CRC " + Hex32(crc) + ", the mod expects " +
                Hex32(c.beforeCrc);
  }
  return f;
}

}  // namespace libpak
