// Structural findings about an archive, for `pakx check`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libpak/directory.h"
#include "libpak/names.h"

namespace libpak {

enum class FindingKind {
  Directory,        // count or directory past the end of the file
  SizeUnknown,      // derived size needs a slot past the end of the file
  NegativeSize,
  OutsideFile,      // range outside the file
  DerivedMismatch,  // derived size does not end where the next data begins
  Overlap,          // data overlaps another entry's or the directory
  EmptyName,
  DuplicateName,
};

struct Finding {
  FindingKind kind;
  int64_t entry = -1;  // -1: the archive as a whole
  int64_t other = -1;  // the other entry of an overlap or duplicate; -1: none or the directory
  std::string message; // complete line, without "pakx: "
};

// Where CheckEntries finds the entries: read window by window, in any
// order, as often as it needs.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Entries [first, first + n) into *out, fewer only at the end of the
  // directory; 0 or an errno.
  virtual int Read(uint32_t first, uint32_t n, std::vector<Entry>* out) = 0;
};

// Every structural problem of the `dir.usable` entries of `source` (`dir`
// gives the header, its entries are not used), in entry order,
// archive-level ones first, each handed to `report` as it is found. Keeps
// 16 bytes per entry that has data in the file or a name, 4 per distinct
// start of the others (slots of zeros: one), and a window of entries,
// whatever the entry count; the directory is read once more to count them.
// `stop` (may be empty) is asked now and then; when it says so, the check
// ends early. Returns 0, the errno of a failed read, or -1 when stopped.
int CheckEntries(const Directory& dir, EntrySource& source, CodePage cp,
                 const std::function<void(const Finding&)>& report, const std::function<bool()>& stop = {});

// The same over dir.entries, collected.
std::vector<Finding> Check(const Directory& dir, CodePage cp = CodePage::Windows1252);

// "entry 7 'name'", for messages.
std::string EntryLabel(const Entry& e, CodePage cp);

// The reason an entry cannot be extracted, or "" when it can.
std::string EntryDefect(const Entry& e, uint64_t fileSize);

}  // namespace libpak
