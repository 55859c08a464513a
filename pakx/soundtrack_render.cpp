// Rendered albums and ReplayGain for `pakx soundtrack`.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/soundtrack_render.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "pakx/archive_file.h"
#include "pakx/interrupt.h"

namespace pakx {

namespace {

// An archive entry as the decoders' random-access bytes.
class EntryAudio final : public audio::Source {
 public:
  EntryAudio(const ArchiveFile& a, const Entry& e) : a_(a), e_(e) {}
  uint64_t Size() const override { return static_cast<uint64_t>(e_.size); }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    if (offset >= Size()) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, Size() - offset));
    std::size_t got = 0;
    if (const int err = ReadEntryBytes(a_, e_, offset, static_cast<unsigned char*>(buffer), n, &got))
      throw audio::Error("cannot read '" + a_.path + "': " + std::strerror(err));
    return got;
  }

 private:
  const ArchiveFile& a_;
  const Entry& e_;
};

audio::TrackOptions TrackOptionsFor(const AlbumRender& r, const Entry& e) {
  audio::TrackOptions o;
  o.format = r.format == AlbumFormat::Flac  ? audio::TrackFormat::Flac
             : r.format == AlbumFormat::Wav ? audio::TrackFormat::Wav
                                            : audio::TrackFormat::Native;
  o.render = {r.loops, r.ending ? 0.0 : r.fadeSeconds, r.ending};
  o.bits = r.bits;
  o.replayGain = !r.noReplayGain;
  o.seed = audio::TrackSeed(e.index, static_cast<uint64_t>(e.size));
  return o;
}

bool Interrupted() { return InterruptSignal() != 0; }

// One track's first pass.
TrackMeasure Measure(const ArchiveFile& a, const Entry& e, const AlbumRender& r) {
  TrackMeasure m;
  try {
    EntryAudio source(a, e);
    static_cast<audio::TrackMeasure&>(m) = audio::MeasureTrack(source, TrackOptionsFor(r, e), Interrupted);
  } catch (const audio::Cancelled&) {
    // The caller sees the signal.
  } catch (const audio::Error& err) {
    m = TrackMeasure{};
    m.error = err.what();
  }
  return m;
}

// What a write through the writer hands back, past the renderer.
struct WriteStopped {
  CopyResult result;
};

class WriterSink final : public audio::Sink {
 public:
  explicit WriterSink(const std::function<CopyResult(std::span<const unsigned char>)>& write) : write_(write) {}
  void Write(const unsigned char* bytes, std::size_t n) override {
    if (n == 0) return;
    const CopyResult r = write_({bytes, n});
    if (r.status != CopyStatus::Done) throw WriteStopped{r};
  }

 private:
  const std::function<CopyResult(std::span<const unsigned char>)>& write_;
};

}  // namespace

void AddRenderOptions(CLI::App& cmd, AlbumRender& r) {
  cmd.add_option_function<std::string>(
         "--format",
         [&r](const std::string& name) {
           const std::string n = CLI::detail::to_lower(name);
           r.format = n == "flac" ? AlbumFormat::Flac : n == "wav" ? AlbumFormat::Wav : AlbumFormat::Native;
         },
         "native: the entries' own audio, tagged; flac or wav: decoded and rendered, loops played out "
         "(default: native)")
      ->type_name("native|flac|wav")
      ->check(CLI::IsMember({"native", "flac", "wav"}, CLI::ignore_case).description(""));
  const auto given = [&r](auto) { r.renderGiven = true; };
  cmd.add_option("--loops", r.loops, "Rendered: times a looping track's loop is played (default: 2)")
      ->type_name("N")
      ->check(CLI::Range(1u, 100u))
      ->each(given);
  auto* fade = cmd.add_option("--fade", r.fadeSeconds,
                              "Rendered: seconds of fade-out after the loops, the loop going on under it; a "
                              "raised-cosine fade (default: 10)")
                   ->type_name("SECONDS")
                   ->check(CLI::Range(0.0, 600.0))
                   ->each(given);
  cmd.add_flag("--ending", r.ending, "Rendered: after the loops, what follows the loop in the file, no fade")
      ->excludes(fade)
      ->each(given);
  cmd.add_option("--bits", r.bits, "Rendered: bits per sample, 16 (TPDF-dithered) or 24 (default: 16)")
      ->type_name("16|24")
      ->check(CLI::IsMember({16u, 24u}))
      ->each(given);
  cmd.add_flag("--no-replaygain", r.noReplayGain,
               "No ReplayGain tags (default: track and album gain and true peak, at -18 LUFS)");
}

std::string RenderOptionsProblem(const AlbumRender& r) {
  if (r.format == AlbumFormat::Native && r.renderGiven)
    return "--loops, --fade, --ending and --bits are for rendered tracks: add --format flac or --format wav";
  return "";
}

std::string_view AlbumExtension(const AlbumRender& r, std::string_view entryExtension) {
  switch (r.format) {
    case AlbumFormat::Flac: return ".flac";
    case AlbumFormat::Wav: return ".wav";
    case AlbumFormat::Native: break;
  }
  return entryExtension;
}

int MeasureAlbum(const ArchiveFile& a, const std::vector<Entry>& entries, const AlbumRender& r, unsigned threads,
                 AlbumMeasure* out, const std::function<void(std::size_t)>& measured) {
  out->tracks.clear();
  out->tracks.resize(entries.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < entries.size();) {
      if (InterruptSignal() != 0) return;
      out->tracks[k] = Measure(a, entries[k], r);
      if (measured) measured(k);
    }
  };
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(entries.size())));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (const int sig = InterruptSignal()) return sig;
  std::vector<const audio::TrackMeasure*> album;
  for (const TrackMeasure& t : out->tracks) album.push_back(&t);
  out->album = audio::AlbumGain(album);
  return 0;
}

std::vector<std::string> AlbumGainTags(const AlbumMeasure& m, std::size_t k) {
  if (k >= m.tracks.size()) return {};
  return audio::TrackGainTags(m.tracks[k], m.album);
}

CopyResult WriteRenderedTrack(const ArchiveFile& a, const Entry& entry, const TrackMeasure& m, const TrackTags& tags,
                              const AlbumRender& r, const std::function<CopyResult(std::span<const unsigned char>)>& write,
                              std::string* why) {
  CopyResult result;
  try {
    EntryAudio source(a, entry);
    WriterSink sink(write);
    audio::WriteTrack(source, m, TrackOptionsFor(r, entry), tags, sink, Interrupted);
  } catch (const WriteStopped& stopped) {
    result = stopped.result;
  } catch (const audio::Cancelled&) {
    result.status = CopyStatus::Interrupted;
    result.err = InterruptSignal();
  } catch (const audio::Error& err) {
    *why = err.what();
  }
  return result;
}

}  // namespace pakx
