// Rendered albums and ReplayGain for `pakx soundtrack`.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/soundtrack_render.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "pakx/archive_file.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

namespace {

// An archive entry as the decoders' random-access bytes.
class EntryAudio final : public audio::Source {
 public:
  // Keeps references only, so the archive and the entry must outlive the source.
  EntryAudio(const ArchiveFile& a, const Entry& e) : a_(a), e_(e) {}
  uint64_t Size() const override { return static_cast<uint64_t>(e_.size); }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    // Past the end there is nothing to read, and the subtraction below cannot wrap. With 100
    // bytes, a request for 64 at offset 90 is cut to 10.
    if (offset >= Size()) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, Size() - offset));
    std::size_t got = 0;
    // A failed read becomes an audio::Error, which Measure and WriteRenderedTrack turn into a
    // message for that one track.
    if (const int err = ReadEntryBytes(a_, e_, offset, static_cast<unsigned char*>(buffer), n, &got))
      throw audio::Error("cannot read '" + a_.path + "': " + std::strerror(err));
    return got;
  }

 private:
  const ArchiveFile& a_;
  const Entry& e_;
};

// Both passes take their options from here, so the track that is written matches the one that was
// measured.
audio::TrackOptions TrackOptionsFor(const AlbumRender& r, const Entry& e) {
  audio::TrackOptions o;
  o.format = r.format == AlbumFormat::Flac  ? audio::TrackFormat::Flac
             : r.format == AlbumFormat::Wav ? audio::TrackFormat::Wav
                                            : audio::TrackFormat::Native;
  // With an ending the fade length is forced to zero, because fadeSeconds still holds its default
  // then.
  o.render = {r.loops, r.ending ? 0.0 : r.fadeSeconds, r.ending};
  o.bits = r.bits;
  o.replayGain = !r.noReplayGain;
  // The seed depends on nothing but the entry's index and size, so the second pass gets the same
  // one as the first.
  o.seed = audio::TrackSeed(e.index, static_cast<uint64_t>(e.size));
  return o;
}

bool Interrupted() { return InterruptSignal() != 0; }

// A failed write of a scratch file.
struct ScratchFailed {
  int err;
};

// Appends to a scratch file.
class ScratchSink final : public audio::Sink {
 public:
  // The starting offset is the caller's tally of what the file already holds. Write passes no
  // offset on, so the tally has to agree with the bytes really written.
  ScratchSink(io::Io& io, io::Handle h, uint64_t at) : io_(io), h_(h), at_(at) {}
  void Write(const unsigned char* bytes, std::size_t n) override {
    int signal = 0;
    std::size_t put = 0;
    const int err = io::WriteFully(io_, h_, bytes, n, &put, &signal);
    // Counted before the error checks: a write that fails or is interrupted halfway may still have
    // put bytes in the file.
    at_ += put;
    if (err != 0) throw ScratchFailed{err};
    if (signal != 0) throw audio::Cancelled();
  }
  uint64_t at() const { return at_; }

 private:
  io::Io& io_;
  io::Handle h_;
  uint64_t at_;
};

// One track's first pass; FLAC encoded to the end of scratch file
// `scratch`, whose size *end is, and grows.
TrackMeasure Measure(const ArchiveFile& a, const Entry& e, const AlbumRender& r, const AlbumScratch& files,
                     std::size_t scratch, uint64_t* end) {
  TrackMeasure m;
  try {
    EntryAudio source(a, e);
    if (r.format == AlbumFormat::Flac) {
      ScratchSink sink(*files.io, files.files[scratch], *end);
      try {
        // Assigning through the base type fills in the audio part alone and leaves the scratch
        // position to be set below.
        audio::TrackMeasure& measure = m;
        measure = audio::EncodeFlacTrack(source, TrackOptionsFor(r, e), sink, Interrupted);
      } catch (...) {
        *end = sink.at();  // what a failed track left stays unused
        // Cancelled and audio::Error are handled just below; ScratchFailed passes through to the
        // worker in MeasureAlbum and ends the whole pass.
        throw;
      }
      m.scratch = scratch;
      m.at = *end;
      // Must be worked out before *end moves. If *end was 1000 and the sink stands at 5000, the
      // track is at 1000 with size 4000, and the next one starts at 5000.
      m.size = sink.at() - *end;
      *end = sink.at();
    } else {
      static_cast<audio::TrackMeasure&>(m) = audio::MeasureTrack(source, TrackOptionsFor(r, e), Interrupted);
    }
  } catch (const audio::Cancelled&) {
    // The caller sees the signal.
  } catch (const audio::Error& err) {
    // Drops anything half measured, so a failed track carries its message and otherwise default
    // values.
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
  // Stores a reference to the function, which must therefore outlive the sink.
  explicit WriterSink(const std::function<CopyResult(std::span<const unsigned char>)>& write) : write_(write) {}
  void Write(const unsigned char* bytes, std::size_t n) override {
    if (n == 0) return;
    const CopyResult r = write_({bytes, n});
    // Throwing is how a stopped write gets out of the renderer; WriteRenderedTrack catches it and
    // returns the result unchanged.
    if (r.status != CopyStatus::Done) throw WriteStopped{r};
  }

 private:
  const std::function<CopyResult(std::span<const unsigned char>)>& write_;
};

}  // namespace

// The options write into r during parsing, so r must live until parsing is over.
void AddRenderOptions(CLI::App& cmd, AlbumRender& r) {
  cmd.add_option_function<std::string>(
         "--format",
         [&r](const std::string& name) {
           // The check below ignores case but hands the name on as typed, so "FLAC" has to be
           // lowered before it is compared.
           const std::string n = CLI::detail::to_lower(name);
           r.format = n == "flac" ? AlbumFormat::Flac : n == "wav" ? AlbumFormat::Wav : AlbumFormat::Native;
         },
         "native: the entries' own audio, tagged; flac or wav: decoded and rendered, loops played out "
         "(default: native)")
      ->type_name("native|flac|wav")
      ->check(CLI::IsMember({"native", "flac", "wav"}, CLI::ignore_case).description(""));
  // Records that a rendering option was typed at all, whatever its value.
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

// Needs the whole command line parsed, as --format may come after the others. Even --loops 2,
// equal to the default, is refused for native tracks.
std::string RenderOptionsProblem(const AlbumRender& r) {
  if (r.format == AlbumFormat::Native && r.renderGiven)
    return "--loops, --fade, --ending and --bits are for rendered tracks: add --format flac or --format wav";
  return "";
}

// For native tracks the result is the caller's own view, valid only as long as the text behind it.
std::string_view AlbumExtension(const AlbumRender& r, std::string_view entryExtension) {
  switch (r.format) {
    case AlbumFormat::Flac: return ".flac";
    case AlbumFormat::Wav: return ".wav";
    case AlbumFormat::Native: break;
  }
  return entryExtension;
}

// The FLAC frames are copied out of these files when tracks are written, so the measure must be
// kept until the last track is done. With no files, io is never touched.
AlbumScratch::~AlbumScratch() {
  for (io::Handle h : files) io->Close(h);
}

// Returns the signal number if interrupted, otherwise 0, even on failure: the caller must also
// look at scratchError and at each track's error. The measured callback is called from several
// threads at once.
int MeasureAlbum(const ArchiveFile& a, const std::vector<Entry>& entries, const AlbumRender& r, unsigned threads,
                 const std::string& scratchFolder, AlbumMeasure* out,
                 const std::function<void(std::size_t)>& measured) {
  out->tracks.clear();
  // Sized before the threads start, so that each can fill its own element without a lock and
  // nothing moves.
  out->tracks.resize(entries.size());
  // No more threads than entries, but at least one: 8 threads for 3 entries become 3, and an empty
  // album still gets 1.
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(entries.size())));
  if (r.format == AlbumFormat::Flac) {
    // A scratch file per thread: as few open files as threads, however
    // many tracks.
    out->scratch.io = a.io;
    io::Handle dir = io::kNoHandle;
    int err = a.io->OpenDir(scratchFolder, &dir);
    for (unsigned i = 0; err == 0 && i < threads; ++i) {
      io::Handle h = io::kNoHandle;
      err = a.io->CreateScratchAt(dir, &h);
      // Only handles that were really created are kept, so the destructor closes exactly those,
      // also after a failure partway.
      if (err == 0) out->scratch.files.push_back(h);
    }
    if (dir != io::kNoHandle) a.io->CloseDir(dir);
    if (err != 0) {
      out->scratchError = CannotMessage("create a scratch file in", scratchFolder, err);
      return 0;
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failing;
  const auto work = [&](std::size_t scratch) {
    uint64_t end = 0;  // of this thread's scratch file
    try {
      // The shared counter gives each index to one thread. A failure elsewhere is tested first, so
      // no further track is claimed after it.
      for (std::size_t k; !failed && (k = next.fetch_add(1)) < entries.size();) {
        if (InterruptSignal() != 0) return;
        out->tracks[k] = Measure(a, entries[k], r, out->scratch, scratch, &end);
        if (measured) measured(k);
      }
    } catch (const ScratchFailed& f) {
      std::lock_guard<std::mutex> hold(failing);
      // Only the first failing thread sets the message; later ones find the flag already raised.
      if (!failed.exchange(true)) out->scratchError = CannotMessage("write a scratch file in", scratchFolder, f.err);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
  // The calling thread works too, on scratch file 0, so 4 threads mean 3 started ones using files
  // 1 to 3.
  work(0);
  for (std::thread& t : pool) t.join();
  // Tested before the failure flag: an interrupted pass reports the signal even if a scratch write
  // failed as well.
  if (const int sig = InterruptSignal()) return sig;
  if (failed) return 0;
  std::vector<const audio::TrackMeasure*> album;
  for (const TrackMeasure& t : out->tracks) album.push_back(&t);
  out->album = audio::AlbumGain(album);
  return 0;
}

std::vector<std::string> AlbumGainTags(const AlbumMeasure& m, std::size_t k) {
  if (k >= m.tracks.size()) return {};
  return audio::TrackGainTags(m.tracks[k], m.album);
}

// Trouble with the track itself is told through *why, while a stopped write or an interrupt comes
// back in the result; the caller has to check both.
CopyResult WriteRenderedTrack(const ArchiveFile& a, const Entry& entry, const AlbumMeasure& album, std::size_t k,
                              const TrackTags& tags, const AlbumRender& r,
                              const std::function<CopyResult(std::span<const unsigned char>)>& write,
                              const std::function<CopyResult(io::Handle, uint64_t, uint64_t)>& copy,
                              std::string* why) {
  const TrackMeasure& m = album.tracks[k];
  CopyResult result;
  try {
    WriterSink sink(write);
    // Without scratch files, as for WAV, this is never true and the track is rendered below.
    if (m.scratch < album.scratch.files.size()) {
      // Encoded in the first pass: the head, then the frames as they are.
      const std::vector<unsigned char> head = audio::FlacHead(m, TrackOptionsFor(r, entry), tags);
      sink.Write(head.data(), head.size());
      result = copy(album.scratch.files[m.scratch], m.at, m.size);
      // Only failures to read the scratch file are reworded here. Other results go back as copy
      // gave them.
      if (result.status == CopyStatus::ReadFailed || result.status == CopyStatus::EndsEarly) {
        *why = "its frames could not be read back from the scratch file: " +
               (result.status == CopyStatus::EndsEarly ? std::string("it ends early") : io::ErrorText(result.err));
        // Back to the default result, which leaves *why as the sign of failure.
        result = {};
      }
      return result;
    }
    // Reads the entry a second time, now with the first pass's measure at hand.
    EntryAudio source(a, entry);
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
