// pakx is built on libpak (the archive's format, the inspector, the plans):
// inside namespace pakx, libpak's names are used without qualification.
// Every pakx file includes this header; a pakx name that repeats a libpak
// one hides it here, so qualify with libpak:: where both are meant.
#pragma once

namespace libpak {}

namespace pakx {
using namespace libpak;
}  // namespace pakx
