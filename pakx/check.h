// Structural findings about an archive, for `pakx check`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pakx/directory.h"
#include "pakx/names.h"

namespace pakx {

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

// Every structural problem, in entry order (archive-level ones first).
std::vector<Finding> Check(const Directory& dir, CodePage cp = CodePage::Windows1252);

// "entry 7 'name'", for messages.
std::string EntryLabel(const Entry& e, CodePage cp);

// The reason an entry cannot be extracted, or "" when it can.
std::string EntryDefect(const Entry& e, uint64_t fileSize);

}  // namespace pakx
