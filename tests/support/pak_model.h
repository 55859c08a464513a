// What the three handlers must do with a given archive, worked out from
// the bytes alone with plain 64-bit arithmetic, for the sweeps and the
// fuzzer to compare against. Deliberately written apart from archive/: it
// reads the layout from byte positions, not from the record numbers the
// handlers use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace paktest {

struct ExpectedEnd {
  bool ends = false;  // the fatal report ends the program
  int32_t code = 0;
};

struct ExpectedListing : ExpectedEnd {
  bool notPak = false;
  int32_t entryCount = 0;
  std::vector<std::string> rows;  // the rows written, in order
};
ExpectedListing ListingOf(const Bytes& archive);

struct ExpectedLookup : ExpectedEnd {
  // The offset is stored as soon as it is read, also when a later read ends
  // the program.
  bool offsetStored = false;
  int32_t offset = 0, size = 0;
};
ExpectedLookup LookupOf(const Bytes& archive, int64_t row);

struct ExpectedCopy : ExpectedEnd {
  Bytes output;
};
ExpectedCopy CopyOf(const Bytes& archive, int32_t offset, int32_t size);

}  // namespace paktest
