// The byte buffers every test helper passes around.
#pragma once

#include <vector>

namespace paktest {

using Bytes = std::vector<unsigned char>;

}  // namespace paktest
