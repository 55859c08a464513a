// `pakx soundtrack --format flac|wav`: each track decoded and rendered (its
// loop played --loops times, then a fade or its ending), dithered to 16
// bits or kept at 24, and written as FLAC or WAV with the album's tags, by
// audio/album_track.h, which the page calls too. And ReplayGain for every
// format: a first pass measures each track as it will be written (for a
// native copy: the entry decoded) and the album from all of them, so that
// the tags, which come before the audio in every file, are known when a
// file is begun. FLAC is encoded in that first pass, once, into scratch
// files without a name, and each file is its head followed by those frames;
// of a WAV or native track nothing is held between the passes but its
// measurements. This file reads the archive's entries for it, in threads,
// and stops on an interrupt.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "audio/album_track.h"
#include "libpak/audio.h"
#include "libpak/directory.h"
#include "libpak/track_tags.h"
#include "pakx/copy.h"
#include "pakx/io.h"

namespace pakx {

struct ArchiveFile;

enum class AlbumFormat { Native, Flac, Wav };

struct AlbumRender {
  AlbumFormat format = AlbumFormat::Native;
  unsigned loops = 2;
  double fadeSeconds = 10;
  bool ending = false;
  unsigned bits = 16;
  bool noReplayGain = false;
  bool renderGiven = false;  // --loops, --fade, --ending or --bits was given
};

// --format, --loops, --fade, --ending, --bits, --no-replaygain.
void AddRenderOptions(CLI::App& cmd, AlbumRender& r);
// Why the options do not go together ("" when they do).
std::string RenderOptionsProblem(const AlbumRender& r);

// The extension of a track's file: the entry's own for native copies.
std::string_view AlbumExtension(const AlbumRender& r, std::string_view entryExtension);

// What the first pass found of one track.
struct TrackMeasure : audio::TrackMeasure {
  std::string error;  // it cannot be rendered: why
  // FLAC, encoded in the first pass: its frames are [at, at + size) of the
  // album's scratch file `scratch`.
  std::size_t scratch = SIZE_MAX;
  uint64_t at = 0, size = 0;
};

// Where FLAC tracks encoded in the first pass wait for their heads: one
// scratch file per thread of the first pass (io.h's CreateScratchAt: no
// name, so nothing is left however pakx ends), closed with the measure.
struct AlbumScratch {
  io::Io* io = nullptr;
  std::vector<io::Handle> files;
  AlbumScratch() = default;
  AlbumScratch(const AlbumScratch&) = delete;
  AlbumScratch& operator=(const AlbumScratch&) = delete;
  ~AlbumScratch();
};

struct AlbumMeasure {
  std::vector<TrackMeasure> tracks;  // in album order
  std::optional<audio::Gain> album;  // none: no track was measured
  AlbumScratch scratch;
  // The first pass could not keep a track's frames: "cannot write …".
  std::string scratchError;
};

// The first pass over `entries` (the tracks, in album order), `threads` at a
// time; `measured` hears of each track k done (from any thread). FLAC is
// encoded there, once, into scratch files in the folder `scratchFolder`
// (which must be there); the second pass puts each track's head before its
// frames. Returns the signal number when interrupted, else 0 (with
// out->scratchError when the frames could not be kept: nothing to write).
int MeasureAlbum(const ArchiveFile& a, const std::vector<Entry>& entries, const AlbumRender& r, unsigned threads,
                 const std::string& scratchFolder, AlbumMeasure* out,
                 const std::function<void(std::size_t)>& measured = {});

// The ReplayGain tags of track `k`, when measured.
std::vector<std::string> AlbumGainTags(const AlbumMeasure& m, std::size_t k);

// The rendered file of `entry`, written through `write` (which says how the
// writing went); a FLAC track encoded in the first pass is its head through
// `write` and its frames through `copy` (of [at, at + size) of a scratch
// file). *why says why the track could not be rendered after all.
CopyResult WriteRenderedTrack(const ArchiveFile& a, const Entry& entry, const AlbumMeasure& album, std::size_t k,
                              const TrackTags& tags, const AlbumRender& r,
                              const std::function<CopyResult(std::span<const unsigned char>)>& write,
                              const std::function<CopyResult(io::Handle, uint64_t at, uint64_t size)>& copy,
                              std::string* why);

}  // namespace pakx
