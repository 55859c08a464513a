// `replace` converting: a replacement that is not in its entry's format
// (another codec, rate or channel count) is converted to it by audio/'s
// Convert into a temporary beside the new archive, and that temporary is
// the replacement the pre-flight checks and the rewrite copies. A file that
// already fits goes in as it is, byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/directory.h"
#include "libpak/names.h"
#include "libpak/preflight.h"
#include "pakx/archive_file.h"
#include "pakx/io.h"
#include "pakx/write_pieces.h"

namespace pakx {

// The options of `replace` that steer a conversion.
struct ConvertChoices {
  bool noConvert = false;        // today's behaviour: refuse what does not fit
  std::optional<float> quality;  // Vorbis, -1 … 10; none: the entry's bitrate decides
  std::string loopStart, loopEnd;  // frames at the entry's rate, or m:ss.fff
  bool keepLoop = false, noLoop = false;
  std::string loudness;  // "", "match" or a target in LUFS
  unsigned jobs = 0;     // conversions at once; 0: one per core
};

// "" when the choices go together, else the usage error.
std::string ConvertChoicesProblem(const ConvertChoices& c);

// The conversions of one `replace` run: decided one replacement at a
// time, then run together, then swapped in. Its temporaries are removed
// when it goes.
class Conversions {
 public:
  // `folder`: where the new archive is written (the temporaries go there).
  Conversions(const ArchiveFile& archive, CodePage cp, const ConvertChoices& choices, bool force,
              std::string folder);
  ~Conversions();
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  enum class Verdict { AsIs, Convert, Refused };
  struct Decision {
    Verdict verdict = Verdict::AsIs;
    std::vector<std::string> problems;  // Refused
    std::vector<std::string> notes;     // said whatever happens (a lost loop)
    std::string hint;                   // AsIs: said after the pre-flight's refusal, if it refuses
    bool convertible = false;           // AsIs as it fits: converted after all if the pre-flight refuses it
  };
  // What to do with `file` (open, its size known) for entry `e` of type
  // `target`. Convert: it is queued under `index` (files' index).
  // `evenIfFits`: convert a file that fits too (one the pre-flight refused).
  Decision Decide(const Entry& e, const PreflightTarget& target, const ReplacementFile& file, std::size_t index,
                  bool evenIfFits = false);
  bool Empty() const;

  // Runs the queued conversions, in parallel, with a progress line when
  // `showProgress` (a terminal, no -q). Each converted file's handle and size in `files` become its
  // temporary's (its path stays, for messages). Problems: each refusal.
  // Returns 0, or 128+N when interrupted (every temporary removed).
  int Run(std::vector<ReplacementFile>& files, bool showProgress, std::vector<std::string>* problems);
  // The summary line of each conversion done, in the order queued.
  std::vector<std::string> Summaries() const;

 private:
  struct Job;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pakx
