// How an archive is rewritten with some entries' data replaced, decided
// before anything is written. Pure: the caller reads the files; the plan
// says which bytes of the old archive, of each replacement and of the few
// changed fields make up the new one, in order, so a writer can copy them
// (pakx in the kernel, the page as a Blob of slices).
//
// The rules:
//   - Every byte that is not replaced keeps its position and its value: the
//     header's bytes 8-31, every name, Spare and bytes 36-63 of every slot,
//     gaps, other entries' data, and the four bytes the last entry's
//     derived size reads.
//   - The only bytes that change: a replaced entry's data, its StoredSize
//     (always stored, never left to be derived) and its DataOffset (when the
//     data moves); the StoredSize of an entry whose size was derived from an
//     offset that moves (it keeps its size, now stored); the Spare field of
//     a replaced entry when the field audit found a relation to keep.
//   - In place: the new data fits into the entry's old region, and no other
//     entry's data, no derived size's offset field and no part of the
//     directory lies in that region. The rest of the region keeps its bytes.
//   - At the end, where it is: the region ends the file, and no other
//     entry's data, derived size's offset field or directory lies in it; the
//     new data is written from the same offset and the file grows only by
//     what the new data adds. Bytes after a region, up to the end of the
//     file, are kept even when no entry names them (a region followed by
//     them is not last).
//   - Otherwise appended at the end of the file, in entry order.
//   - Refused, nothing to write: not a "pak " archive; an entry that does
//     not exist, or that the directory check finds bad (EntryDefect); two
//     replacements for one entry; empty new data; new data at or past byte
//     2^31; growth into bytes past the old end that the directory or an entry
//     claims (data, or the offset field a derived size reads: the new bytes
//     would become theirs; claims further out stay as they are); an entry of
//     derived size 0 whose offset field moves (0 stored means "derived");
//     a field to change that lies inside another entry's data (data laid
//     over the directory).
//   - Replacements whose bytes equal the entry's own change nothing; when
//     all do, there is nothing to write at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpak/directory.h"
#include "libpak/names.h"
#include "libpak/pieces.h"

namespace libpak {

// What the Spare fields (bytes 28-31) of the good entries hold, across the
// whole archive.
enum class SpareRelation : uint8_t {
  None,   // neither: the bytes are kept as they are
  Size,   // every good entry's size
  Crc32,  // every good entry's CRC-32 of its data
};

// Decides the relation. The size relation comes from the directory alone;
// for the CRC relation the audit asks for the CRC-32 of good entries' data,
// smallest first, one at a time (Wanted / Give), and stops at the first
// that differs: usually after one small entry, or none when the fields
// cannot be CRCs (all zero). Good entries of size 0 need Spare 0 for either
// relation; an archive without a good entry of data has none.
class SpareAudit {
 public:
  explicit SpareAudit(const Directory& dir);
  // The position (into dir.entries) of the entry whose CRC is wanted next;
  // none once decided.
  std::optional<uint32_t> Wanted() const;
  void Give(uint32_t position, uint32_t crc);
  bool Decided() const { return decided_; }
  SpareRelation Relation() const { return decided_ ? relation_ : SpareRelation::None; }

 private:
  std::vector<uint32_t> pending_;  // entries to ask about, in order
  std::vector<uint32_t> expected_; // their Spare fields
  std::size_t next_ = 0;
  bool decided_ = false;
  SpareRelation relation_ = SpareRelation::None;
};

std::string_view RelationName(SpareRelation r);  // "none", "size", "crc32"

struct Replacement {
  uint32_t entry = 0;      // position in dir.entries (the entry's index)
  uint64_t size = 0;       // bytes of the new data
  bool identical = false;  // the caller found them equal to the entry's own bytes
  uint32_t crc = 0;        // CRC-32 of the new data; read only for SpareRelation::Crc32
};

// What the plan did with an entry, as values; NoteText words it.
struct RewriteNote {
  enum class Kind : uint8_t {
    InPlace,         // written into its old region
    AtEnd,           // its region was last in the file: rewritten from there
    Appended,        // moved to the end of the file; `why` says why
    SizeStored,      // an entry's derived size, now stored: its offset field moves
    SpareKept,       // a replaced entry's Spare set to keep the audit's relation
    Identical,       // bytes equal to the entry's own: nothing to do for it
  };
  // Appended: why not in place.
  enum class Why : uint8_t {
    None,
    NoData,            // the entry had no data
    DoesNotFit,        // larger than its old `oldSize` bytes
    DoesNotFitBefore,  // larger, and the `kept` bytes after them up to the end of the file are kept
    OverDirectory,     // its old bytes overlap the directory
    HoldsDerivedField, // its old bytes hold the offset entry `other`'s size is derived from
    SharedWith,        // its old bytes are shared with entry `other`
  };
  Kind kind = Kind::InPlace;
  uint32_t entry = 0;
  uint64_t at = 0;       // InPlace/AtEnd/Appended: where the data goes
  uint64_t size = 0;     // InPlace/AtEnd/Appended: bytes of the new data
  uint64_t oldSize = 0;  // InPlace/AtEnd/Appended: the entry's old size
  uint32_t value = 0;    // SizeStored: the size; SpareKept: the value
  Why why = Why::None;
  uint32_t other = 0;    // SizeStored: the entry whose offset moves; Appended: see Why
  uint64_t kept = 0;     // Appended (DoesNotFitBefore): bytes after the old ones
  SpareRelation relation = SpareRelation::None;  // SpareKept
};

struct RewritePlan {
  bool refused = false;
  std::vector<std::string> problems;  // why, when refused: every one
  bool nothingToDo = false;  // every replacement is identical: write nothing
  uint64_t newSize = 0;
  // From byte 0 to newSize (none when refused). A piece of kind Replacement
  // names its replacement by its position in the list given to the plan;
  // Old pieces lie where they lay, and new bytes are 4-byte fields.
  std::vector<Piece> pieces;
  std::vector<RewriteNote> notes; // in entry order, per entry: placement, then fields
};

// `dir` holds every entry (ParseDirectory or ReadDirectory); `relation`
// comes from a SpareAudit of the same directory.
RewritePlan MakeRewritePlan(const Directory& dir, std::span<const Replacement> replacements,
                            SpareRelation relation, CodePage cp = CodePage::Windows1252);

// A note as the line the user reads (without "pakx: "); `dir` and `cp` as
// given to the plan, for the entries' labels.
std::string NoteText(const RewriteNote& note, const Directory& dir, CodePage cp = CodePage::Windows1252);

// The new archive in memory: for tests and for checking a writer.
std::vector<unsigned char> ApplyRewritePlan(const RewritePlan& plan, std::span<const unsigned char> old,
                                            std::span<const std::span<const unsigned char>> replacements);

}  // namespace libpak
