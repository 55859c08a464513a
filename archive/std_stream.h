// The standard streams, one name for both I/O seams: the window program's
// (sysio::FileApi) and pakx's (pakx::io::Io). Header only, no OS headers.
#pragma once

namespace sysio {

enum class StdStream { Input, Output, Error };

}  // namespace sysio
