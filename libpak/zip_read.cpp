/*
 * Turns raw bytes of a zip into a checked list of stored members, doing no reading of its own.
 * Control runs in a fixed order: ParseZipEnd finds the directory from the file's tail,
 * ParseZip64End completes that ZipEnd when its zip64 flag is set, ParseZipDirectory lists the
 * members, ParseZipLocalHeader fills in where each member's data starts, and ZipOverlaps compares
 * those data ranges. Problems come back as text, and a later step relies on the earlier ones
 * having reported none. The steps share no state beyond the ZipEnd and ZipMember values that the
 * caller passes along.
 */
#include "libpak/bytes.h"
#include "libpak/zip_read.h"

#include <algorithm>
#include <set>

#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace libpak {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Bits of the general purpose flags: 1 is bit 0, 8 is bit 3 and 0x40 is bit 6. Both the directory
// record and the local header carry these flags, so both are tested.
constexpr uint16_t kEncrypted = 1;
constexpr uint16_t kDescriptor = 8;
constexpr uint16_t kStrongEncryption = 0x40;

// These take a bare pointer and no length: the caller must have checked that 2, 4 or 8 bytes are
// there.
uint16_t U16(const unsigned char* p) { return libpak::ReadU16LE(p); }
uint32_t U32(const unsigned char* p) { return libpak::ReadU32LE(p); }
uint64_t U64(const unsigned char* p) { return libpak::ReadU64LE(p); }

// Why a member's name cannot be a file of a mod: "" when it can.
std::string NameProblem(const std::string& name) {
  bool valid = true;
  DecodeUtf8(name, &valid);
  if (!valid) return "is not UTF-8";
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  if (name.find('\\') != std::string::npos) return "holds a backslash";
  if (name.empty() || name[0] == '/') return "is an absolute path";
  if (name.size() >= 2 && name[1] == ':') return "starts with a drive letter";
  // Walks the parts between slashes. An empty part is refused only when a slash follows it, so
  // "a//b" fails while "a/" passes, its last part being the empty one after the slash that marks a
  // folder.
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = name.find('/', at);
    const std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") return "leads out of the folder ('..')";
    if (part == "." || (part.empty() && slash != std::string::npos)) return "has an empty or '.' part";
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return "";
}

// Sizes of the zip64 extra field, for the fields that hold all ones.
bool Zip64Extra(const unsigned char* extra, std::size_t n, bool wantSize, bool wantCompressed, bool wantOffset,
                uint64_t* size, uint64_t* compressed, uint64_t* offset) {
  // Each extra field is a 2-byte id, a 2-byte length and that many bytes. A length running past
  // the end is refused even when no value is wanted; fewer than 4 bytes left over are ignored.
  for (std::size_t at = 0; at + 4 <= n;) {
    const uint16_t id = U16(extra + at), length = U16(extra + at + 2);
    if (at + 4 + length > n) return false;
    if (id == 1) {
      const unsigned char* p = extra + at + 4;
      std::size_t left = length;
      auto take = [&](uint64_t* v) {
        if (left < 8) return false;
        *v = U64(p);
        p += 8, left -= 8;
        return true;
      };
      // The order is fixed and a value is present only if its 32-bit field held all ones. When
      // only the offset is wanted, it is therefore the first 8 bytes of the field, not the third.
      if (wantSize && !take(size)) return false;
      if (wantCompressed && !take(compressed)) return false;
      if (wantOffset && !take(offset)) return false;
      return true;
    }
    at += 4 + length;
  }
  // Without a zip64 field the 32-bit values stand, which is right only if none of them was all
  // ones.
  return !wantSize && !wantCompressed && !wantOffset;
}

}  // namespace

ZipEnd ParseZipEnd(std::span<const unsigned char> tail, uint64_t fileSize) {
  ZipEnd end;
  // File offset of the tail's first byte, which turns positions in the tail into file offsets:
  // with a file of 1000 bytes and a tail of 100, an end record found at 78 lies at 978.
  const uint64_t tailStart = fileSize - tail.size();
  // The last end record whose comment runs exactly to the end of the file.
  std::size_t found = SIZE_MAX;
  // Scans backwards from the last place a 22-byte record fits. The + 1 is undone by at-- before
  // the first test, so a tail of exactly 22 bytes tests position 0, and a shorter one tests
  // nothing.
  for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (U32(tail.data() + at) != kEndSignature) continue;
    // A signature that merely occurs inside the comment is passed over unless its own comment
    // length also reaches the end exactly.
    if (at + 22 + U16(tail.data() + at + 20) == tail.size()) {
      found = at;
      break;
    }
  }
  if (found == SIZE_MAX) {
    end.problem = "is not a zip file (no end of its central directory)";
    return end;
  }
  const unsigned char* r = tail.data() + found;
  const uint16_t disk = U16(r + 4), dirDisk = U16(r + 6), onDisk = U16(r + 8), count = U16(r + 10);
  const uint32_t size = U32(r + 12), offset = U32(r + 16);
  // The 20-byte locator sits directly before the end record. When it is there, the directory
  // fields stay 0 until ParseZip64End sets them, so the caller must not use them yet.
  if (found >= 20 && U32(r - 20) == kZip64LocatorSignature) {
    if (U32(r - 16) != 0 || U32(r - 4) != 1) {
      end.problem = "is a zip of several parts (disks); a mod is one file";
      return end;
    }
    end.zip64 = true;
    end.zip64At = U64(r - 12);
    if (end.zip64At + kZip64EndSize > tailStart + found - 20) end.problem = "has a zip64 end record outside the file";
    return end;
  }
  if (disk != 0 || dirDisk != 0 || onDisk != count) {
    end.problem = "is a zip of several parts (disks); a mod is one file";
    return end;
  }
  end.directory = offset;
  end.directorySize = size;
  end.count = count;
  if (end.directory + end.directorySize > tailStart + found)
    end.problem = "has a central directory that runs past its end record";
  return end;
}

void ParseZip64End(std::span<const unsigned char> r, uint64_t fileSize, ZipEnd* end) {
  if (r.size() < kZip64EndSize || U32(r.data()) != kZip64EndSignature) {
    end->problem = "has no zip64 end record where its locator says";
    return;
  }
  if (U32(r.data() + 16) != 0 || U32(r.data() + 20) != 0 || U64(r.data() + 24) != U64(r.data() + 32)) {
    end->problem = "is a zip of several parts (disks); a mod is one file";
    return;
  }
  end->count = U64(r.data() + 32);
  end->directorySize = U64(r.data() + 40);
  end->directory = U64(r.data() + 48);
  // std::min keeps the subtraction from wrapping when the directory starts past the zip64 end
  // record, and the sum is reached only once both terms are bounded. With zip64At 1000 and
  // directory 900, a size of 100 passes and 101 fails.
  if (end->directory > fileSize || end->directorySize > end->zip64At - std::min(end->zip64At, end->directory) ||
      end->directory + end->directorySize > end->zip64At)
    end->problem = "has a central directory that runs past its end record";
}

ZipListing ParseZipDirectory(std::span<const unsigned char> d, const ZipEnd& end, uint64_t fileSize) {
  ZipListing out;
  std::set<std::string> seen;
  std::size_t at = 0;
  // The count comes from the file and may be huge; the loop is still bounded by the bytes given,
  // since each member takes at least 46. Damage to the structure returns, because the next record
  // cannot be found; a fault in one member only skips it, so that all such problems are gathered.
  for (uint64_t k = 0; k < end.count; ++k) {
    if (at + 46 > d.size()) {
      out.problems.push_back("its central directory ends after " + std::to_string(k) + " of " +
                             std::to_string(end.count) + " members");
      return out;
    }
    const unsigned char* c = d.data() + at;
    if (U32(c) != kCentralSignature) {
      out.problems.push_back("its central directory is damaged at member " + std::to_string(k + 1));
      return out;
    }
    const uint16_t flags = U16(c + 8), method = U16(c + 10);
    const uint32_t crc = U32(c + 16);
    uint64_t compressed = U32(c + 20), size = U32(c + 24), offset = U32(c + 42);
    const uint16_t nameLength = U16(c + 28), extraLength = U16(c + 30), commentLength = U16(c + 32);
    const uint16_t disk = U16(c + 34);
    if (at + 46 + nameLength + extraLength + commentLength > d.size()) {
      out.problems.push_back("its central directory is cut short at member " + std::to_string(k + 1));
      return out;
    }
    const std::string name(reinterpret_cast<const char*>(c + 46), nameLength);
    const std::string shown = "member '" + Printable(ValidUtf8(name)) + "'";
    // Moves on before the member is judged, so that each continue below lands on the next record.
    at += 46 + std::size_t{nameLength} + extraLength + commentLength;
    if (!Zip64Extra(c + 46 + nameLength, extraLength, size == UINT32_MAX, compressed == UINT32_MAX,
                    offset == UINT32_MAX, &size, &compressed, &offset)) {
      out.problems.push_back(shown + " has a damaged zip64 field");
      continue;
    }
    if (const std::string why = NameProblem(name); !why.empty()) {
      out.problems.push_back(shown + " " + why + "; a mod's files are plain names");
      continue;
    }
    if (!seen.insert(FoldCase(name)).second) {
      out.problems.push_back(shown + " is in the zip twice (names are compared ignoring case)");
      continue;
    }
    // UINT16_MAX is the format's mark for a disk number moved to the zip64 field, so it is let
    // through.
    if (disk != 0 && disk != UINT16_MAX) {
      out.problems.push_back(shown + " lies on another disk");
      continue;
    }
    if (flags & (kEncrypted | kStrongEncryption)) {
      out.problems.push_back(shown + " is encrypted; a mod's files are stored as they are");
      continue;
    }
    if (method != 0) {
      out.problems.push_back(shown + " is compressed (method " + std::to_string(method) +
                             "); a mod's files are stored as they are (zip -0)");
      continue;
    }
    if (compressed != size) {
      out.problems.push_back(shown + " is stored, but its sizes differ (" + std::to_string(compressed) + " and " +
                             std::to_string(size) + ")");
      continue;
    }
    // back() needs a non-empty name, which NameProblem has already ensured.
    if (name.back() == '/') {
      if (size != 0) out.problems.push_back(shown + " is a folder that holds data");
      continue;
    }
    // A first, coarse bound. The exact end of the data depends on the local header's own name and
    // extra lengths, so ParseZipLocalHeader tests that.
    if (offset >= fileSize || size > fileSize) {
      out.problems.push_back(shown + " lies outside the file");
      continue;
    }
    ZipMember m;
    m.name = name;
    m.crc = crc;
    m.size = size;
    m.header = offset;
    out.members.push_back(std::move(m));
  }
  return out;
}

// Expects a member from ParseZipDirectory, whose size and CRC are the reference. m->data is set
// only after the header has agreed with them.
std::string ParseZipLocalHeader(std::span<const unsigned char> b, uint64_t fileSize, uint64_t directory,
                                ZipMember* m) {
  const std::string shown = "member '" + Printable(m->name) + "'";
  if (b.size() < 30 || U32(b.data()) != kLocalSignature) return shown + " has no local header where the directory says";
  const uint16_t flags = U16(b.data() + 6), method = U16(b.data() + 8);
  const uint16_t nameLength = U16(b.data() + 26), extraLength = U16(b.data() + 28);
  if (30 + std::size_t{nameLength} + extraLength > b.size()) return shown + "'s local header is cut short";
  if (std::string(reinterpret_cast<const char*>(b.data() + 30), nameLength) != m->name)
    return shown + "'s local header names another file";
  if (method != 0 || (flags & (kEncrypted | kStrongEncryption)))
    return shown + "'s local header says it is compressed or encrypted";
  uint64_t crc = U32(b.data() + 14), compressed = U32(b.data() + 18), size = U32(b.data() + 22);
  // The comparison is skipped only when bit 3 is set and all three values are zero; a header that
  // sets the bit yet gives any value must still match.
  if (!(flags & kDescriptor) || crc != 0 || compressed != 0 || size != 0) {
    uint64_t ignored = 0;
    if (!Zip64Extra(b.data() + 30 + nameLength, extraLength, size == UINT32_MAX, compressed == UINT32_MAX, false,
                    &size, &compressed, &ignored))
      return shown + "'s local header has a damaged zip64 field";
    if (crc != m->crc || size != m->size || compressed != m->size)
      return shown + "'s local header gives another size or CRC-32 than the central directory";
  }
  // Uses the local extra length, which may differ from the directory's. A header at 0 with a
  // 5-byte name and no extra field puts the data at 35.
  m->data = m->header + 30 + nameLength + extraLength;
  // The order matters: the first test keeps the subtraction from wrapping, and the second keeps
  // the sum within the file. Data may end exactly where the directory starts.
  if (m->data > fileSize || m->size > fileSize - m->data || m->data + m->size > directory)
    return shown + " runs past the end of its data (its size lies)";
  return "";
}

// Needs m.data of every member, so ParseZipLocalHeader must have succeeded for all. Sorting
// pointers leaves the caller's order alone.
std::string ZipOverlaps(const std::vector<ZipMember>& members, const ZipEnd& end) {
  std::vector<const ZipMember*> sorted;
  for (const ZipMember& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const ZipMember* a, const ZipMember* b) { return a->header < b->header; });
  // Neighbours are enough: if each member ends at or before the next header, it also ends before
  // all later ones. Two members sharing one header are caught too, as data starts at least 30
  // bytes after it. Writing i + 1 < size() keeps an empty list from wrapping.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
    if (sorted[i]->data + sorted[i]->size > sorted[i + 1]->header)
      return "members '" + Printable(sorted[i]->name) + "' and '" + Printable(sorted[i + 1]->name) +
             "' overlap (a size lies)";
  (void)end;
  return "";
}

}  // namespace libpak
