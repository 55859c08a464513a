/*
 * Binds `replace`'s conversion options to the fields of a ConvertChoices and holds the help text
 * that explains them. CLI11 itself refuses clashing loop options while it parses; a lone loop end
 * and values out of range pass it and are caught by ConvertChoicesProblem. GivenConvertOption
 * works on the parsed command, by the count of each option.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/convert_options.h"

namespace pakx {

// A const at namespace scope is local to its file unless declared extern before, so
// convert_options.h must stay included above.
const char* const kConvertHelp =
    "Bring any track (MP3, FLAC, Opus, WAV or Ogg):\n"
    "  pakx list data/02 --long                # the entry: theme.ogg, 22050 Hz mono\n"
    "  pakx replace data/02 theme.ogg=boss.mp3 --loudness match\n"
    "  # 'boss.mp3': MP3 44100 Hz stereo 3:12 → Vorbis 22050 Hz mono, ...\n"
    "  pakx check data/02                      # nothing new to report\n"
    "  cp data/02.orig data/02                 # to undo it\n"
    "A file in the entry's own format (same codec, rate and channels) goes in\n"
    "byte for byte; any other is converted to it: Ogg Vorbis at the entry's\n"
    "rate and channels, at the quality whose nominal bitrate is closest to the\n"
    "entry's (--quality sets it), or PCM WAV at the entry's rate, channels and\n"
    "bits (TPDF dither). Resampling by libsoxr at very high quality; mono to\n"
    "stereo duplicates, stereo to mono averages, 5.1 and 7.1 mix to stereo.\n"
    "Inputs: WAV (PCM 8-32 bits, float, extensible), FLAC, Ogg FLAC, Ogg\n"
    "Vorbis, Opus, MP3. The same inputs give the same bytes.\n"
    "Loops: the new file's own tags (LOOPSTART+LOOPLENGTH, LOOP_START+LOOP_END,\n"
    "LOOPSTART+LOOPEND, a WAV smpl chunk) are kept, rescaled to the entry's\n"
    "rate rounded to the nearest frame (44100 to 22050 Hz: 88200 becomes\n"
    "44100), in the tags most of the archive's entries use; a loop past the\n"
    "end is refused. Loudness: EBU R128, the difference to the entry said;\n"
    "--loudness match or LUFS sets the gain, the true peak kept at -1 dBTP.\n\n";

namespace {
// Must list each name AddConvertOptions registers, plus --jobs: an option left out here is one
// GivenConvertOption cannot report.
constexpr const char* kNames[] = {"--no-convert", "--quality",  "--loop-start", "--loop-end",
                                  "--keep-loop",  "--no-loop",  "--loudness",   "--jobs"};
}  // namespace

std::string GivenConvertOption(const CLI::App& cmd) {
  // The order is that of kNames, not of the command line. An option that `cmd` does not have gives
  // null and is passed over.
  for (const char* name : kNames)
    if (const CLI::Option* o = cmd.get_option_no_throw(name); o != nullptr && o->count() != 0)
      return name == std::string("--jobs") ? "-j" : name;
  return "";
}

void AddConvertOptions(CLI::App& cmd, ConvertChoices& c) {
  // CLI11 keeps references to these fields and writes them while parsing, so `c` must outlive the
  // parse.
  cmd.add_flag("--no-convert", c.noConvert,
               "Put files in only as they are: refuse one not in its entry's format");
  cmd.add_option("--quality", c.quality,
                 "Vorbis quality of a conversion, -1 to 10 as oggenc's (default: the one whose bitrate is "
                 "closest to the entry's)")
      ->type_name("Q");
  auto* start = cmd.add_option("--loop-start", c.loopStart,
                               "The loop's first frame at the entry's rate, or a time m:ss.fff")
                    ->type_name("T");
  auto* end = cmd.add_option("--loop-end", c.loopEnd,
                             "The first frame after the loop (LOOPLENGTH = end - start), or a time m:ss.fff")
                  ->type_name("T");
  auto* keep = cmd.add_flag("--keep-loop", c.keepLoop,
                            "Copy the replaced entry's loop (refused if it does not fit the new length)");
  auto* none = cmd.add_flag("--no-loop", c.noLoop, "Write no loop tags");
  // --loop-start and --loop-end are a pair and do not exclude each other.
  keep->excludes(none)->excludes(start)->excludes(end);
  none->excludes(start)->excludes(end);
  // Kept as text, since it is a word or a number; ConvertChoicesProblem checks it.
  cmd.add_option("--loudness", c.loudness,
                 "match: the entry's loudness; or a target in LUFS (as -16); the true peak stays at -1 dBTP")
      ->type_name("match|LUFS");
}

}  // namespace pakx
