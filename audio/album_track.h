// One track of a soundtrack album as `pakx soundtrack` and the page's "Save
// all as album" write it: measured (its layout, FLAC's MD5 and ReplayGain),
// then written as FLAC or WAV with the album's tags, from the same source
// and options, so both give the same bytes wherever their decoders give the
// same samples (Vorbis's floating point may differ in its last bits from
// one processor to another, x86-64 to i686 or WebAssembly).
//
// Two passes, for a writer that cannot keep a track's frames: MeasureTrack
// over every track, AlbumGain over all of them, then WriteTrack for each
// with the gain tags in its TrackTags. FLAC also in one pass, for a writer
// that can keep them (pakx, in a scratch file): EncodeFlacTrack encodes
// and measures at once, and once the album is measured FlacHead's bytes go
// before those frames. Both make the same file, byte for byte. The head's
// size depends only on what is known before encoding (the tags' keys and
// the values the caller gives, the cover): the ReplayGain values get a
// fixed room that the PADDING block takes what they leave of, so a writer
// may also leave room for the head and write it over that room later.
//
// A rendered track: its loop played RenderOptions::loops times, then a fade
// or its ending (audio/render.h), TPDF-dithered to 16 bits or kept at 24.
// A native one (for ReplayGain only): decoded as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/convert.h"
#include "audio/flac_encoder.h"
#include "audio/render.h"
#include "audio/replaygain.h"
#include "libpak/track_tags.h"

namespace audio {

enum class TrackFormat { Native, Flac, Wav };

struct TrackOptions {
  TrackFormat format = TrackFormat::Native;
  RenderOptions render;  // loops, fade or ending: rendered formats only
  unsigned bits = 16;    // rendered: 16 (dithered) or 24
  bool replayGain = true;
  uint64_t seed = 0;     // the dither's; TrackSeed gives the album's
};

// The dither's seed of an archive's entry: from its index and size, so
// every pass and every run draw the same noise for the same track.
uint64_t TrackSeed(uint32_t entryIndex, uint64_t entrySize);

// What the first pass found of one track.
struct TrackMeasure {
  std::string warning;  // rendered, but not as its tags say
  RenderLayout layout;  // frames: as decoded, for a rendered track
  uint32_t rate = 0, channels = 0;
  std::vector<std::string> comments;  // the track's own
  std::optional<GainMeter> meter;     // with ReplayGain
  Gain gain;
  bool measured = false;           // gain holds the track's loudness
  std::optional<Md5> md5;          // FLAC's signature of the samples
};

// Called between blocks; true stops the work with Cancelled.
using Cancel = std::function<bool()>;

// The first pass over one track. Throws Error when it cannot be decoded,
// Cancelled when `cancelled` says so.
TrackMeasure MeasureTrack(Source& source, const TrackOptions& options, const Cancel& cancelled = {});

// The album's loudness and peak from its measured tracks (those without a
// meter left out); none when none was measured.
std::optional<Gain> AlbumGain(const std::vector<const TrackMeasure*>& tracks);

// The ReplayGain tags ("KEY=value") of a track in that album: none when
// either was not measured. They go into TrackTags::extra.
std::vector<std::string> TrackGainTags(const TrackMeasure& track, const std::optional<Gain>& album);

// The rendered file, in blocks to `sink`, after MeasureTrack gave `measure`
// with the same source and options. `tags`: the album's, ReplayGain in its
// extra, the cover (a PICTURE block in FLAC). Throws Error saying why the
// track cannot be written (a cover too large for FLAC, a WAV past 4 GiB, a
// track that decodes differently), Cancelled, or what the sink throws.
void WriteTrack(Source& source, const TrackMeasure& measure, const TrackOptions& options,
                const libpak::TrackTags& tags, Sink& sink, const Cancel& cancelled = {});

// FLAC's head for a track: "fLaC", STREAMINFO (its length and MD5 from
// `measure`), VORBIS_COMMENT (the source's comments with `tags`), PICTURE
// (the cover) and PADDING, FlacHeadSize bytes in all.
std::vector<unsigned char> FlacHead(const TrackMeasure& measure, const TrackOptions& options,
                                    const libpak::TrackTags& tags);
// Its size: the same for any ReplayGain values (of at most kGainRoom
// characters) and any length or MD5.
std::size_t FlacHeadSize(const std::vector<std::string>& sourceComments, const libpak::TrackTags& tags);
inline constexpr std::size_t kGainRoom = 16;     // characters a ReplayGain value may take
inline constexpr unsigned kFlacPadding = 4096;   // room for tags edited later, at the least

// Whether FLAC's PICTURE block can hold `p`.
bool FitsFlacPicture(const libpak::Picture& p);

// FLAC in one pass: the rendered track encoded once and measured as it
// goes (its length, MD5 and, with ReplayGain, loudness); its frames to
// `sink`, which FlacHead's bytes go before. Throws as WriteTrack does.
TrackMeasure EncodeFlacTrack(Source& source, const TrackOptions& options, Sink& sink, const Cancel& cancelled = {});

// TrackTags::extra with the ReplayGain keys and empty values: what a
// writer that leaves room for the head gives FlacHeadSize.
std::vector<std::string> GainTagKeys();

}  // namespace audio
