// Test names for parameterized suites from a row's description.
#pragma once

#include <string>

namespace paktest {

// "fewer after more" -> FewerAfterMore.
std::string RowName(const char* what);

// Name generator for parameterized suites whose rows have a `what` field.
struct ByWhat {
  template <class Info>
  std::string operator()(const Info& info) const {
    return RowName(info.param.what);
  }
};

}  // namespace paktest
