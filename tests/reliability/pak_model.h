// What the three handlers must do with a given archive, worked out from
// the bytes alone with plain 64-bit arithmetic, for the sweeps to compare
// against. Deliberately written apart from archive/: it reads the layout
// from byte positions, not from the record numbers the handlers use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pak_builder.h"

namespace reltest {

struct ExpectedEnd {
  bool ends = false;  // the fatal report ends the program
  int32_t code = 0;
};

struct ExpectedListing : ExpectedEnd {
  bool notPak = false;
  int32_t entryCount = 0;
  std::vector<std::string> rows;  // the rows written, in order
};
ExpectedListing ListingOf(const paktest::Bytes& archive);

struct ExpectedLookup : ExpectedEnd {
  int32_t offset = 0, size = 0;
};
ExpectedLookup LookupOf(const paktest::Bytes& archive, int64_t row);

struct ExpectedCopy : ExpectedEnd {
  paktest::Bytes output;
};
ExpectedCopy CopyOf(const paktest::Bytes& archive, int32_t offset, int32_t size);

}  // namespace reltest
