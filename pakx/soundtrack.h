// `pakx soundtrack`: the audio entries as an album in a folder of their
// own: numbered files in directory order with title, album and track
// number in their tags (libpak/track_tags.h), a playlist, the looping
// players' tag file `!tags.m3u` and a cover.
#pragma once

#include <string>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/extract_plan.h"
#include "libpak/names.h"
#include "pakx/soundtrack_render.h"

namespace pakx {

struct SoundtrackOptions {
  std::string archive;
  std::string outDir = ".";
  std::string album = "Gravemire";
  std::string artist;  // "" none
  std::string date;    // "YYYY", "" none
  std::string titles;  // "" none
  std::string cover;   // "" none
  Collision collision = Collision::Refuse;  // --overwrite, --skip-existing
  bool quiet = false;
  unsigned jobs = 0;
  CodePage codePage = CodePage::Windows1252;
  AlbumRender render;  // --format and what goes with it
};

int RunSoundtrack(const SoundtrackOptions& o);

}  // namespace pakx
