// The one check of the window program's fatal report, for the tests and
// the fuzzer: the whole caption and text, written out here on their own.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/fatal_trap.h"

namespace paktest {

// Empty when `caption` and `text` are the whole fatal report of `code`
// from any location, else what differs. The report is caption "Error" and
// "Runtime error" with the code's decimal digits (taken unsigned) ending at
// character 17, overwriting the words when there are more than four, then
// " at " and eight upper-case hex digits: "Runtime error 100 at 0040A1F3".
std::string FatalReportMismatch(int32_t code, const std::string& caption, const std::string& text);

// The same for a trapped fatal end, its exit code included.
std::string FatalReportMismatch(int32_t code, const FatalEnd& end);

// The location of a report FatalReportMismatch accepted.
uint32_t FatalReportLocation(const std::string& text);

}  // namespace paktest
