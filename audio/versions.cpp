// The versions this build was compiled against: from each library where it
// says (at run time, so a native build names the shared library it got),
// else the version its pkg-config file gave when configuring.
#include <FLAC/format.h>
#include <ebur128.h>
#include <mpg123.h>
#include <opus/opus.h>
#include <soxr.h>
#include <vorbis/codec.h>

#include <cstring>

#include "audio/audio.h"

namespace audio {

std::vector<LibraryVersion> LibraryVersions() {
  auto after = [](const char* text, const char* prefix) {
    std::string s = text;
    std::size_t at = s.find(prefix);
    return at == std::string::npos ? s : s.substr(at + std::strlen(prefix));
  };
  int major, minor, patch;
  ebur128_get_version(&major, &minor, &patch);
  std::string vorbis = vorbis_version_string();  // "Xiph.Org libVorbis 1.3.7"
  return {
      {"libogg", GME_OGG_VERSION},
      {"libvorbis", after(vorbis.c_str(), "libVorbis ")},
      {"libFLAC", FLAC__VERSION_STRING},
      {"libopus", after(opus_get_version_string(), "libopus ")},
      {"opusfile", GME_OPUSFILE_VERSION},
      {"libmpg123", GME_MPG123_VERSION},
      {"libsoxr", after(soxr_version(), "libsoxr-")},
      {"libebur128", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch)},
  };
}

}  // namespace audio
