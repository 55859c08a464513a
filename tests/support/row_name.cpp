/*
 * Turns a description into a test name by dropping all but ASCII letters and digits and
 * capitalising a letter that starts a word.
 */
#include "tests/support/row_name.h"

namespace paktest {

std::string RowName(const char* what) {
  std::string name;
  bool upper = true;
  for (const char* p = what; *p; ++p) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      upper = true;
      continue;
    }
    // Existing capitals and digits stay as they are.
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

}  // namespace paktest
