// Rendered albums and ReplayGain for `pakx soundtrack`.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/soundtrack_render.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "audio/convert.h"
#include "audio/dither.h"
#include "pakx/archive_file.h"
#include "pakx/interrupt.h"

namespace pakx {

namespace {

// Frames rendered at a time.
constexpr std::size_t kBlock = 4096;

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

// The dither's seed: from the entry, so both passes (and every run) draw
// the same noise for the same track.
uint64_t Seed(const Entry& e) {
  return (uint64_t{e.index} + 1) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(e.size);
}

double Scale(unsigned bits) { return std::ldexp(1.0, static_cast<int>(bits) - 1); }

// One track's first pass.
TrackMeasure Measure(const ArchiveFile& a, const Entry& e, const AlbumRender& r,
                     std::optional<audio::GainMeter>* meter) {
  TrackMeasure m;
  try {
    EntryAudio source(a, e);
    const audio::InputInfo info = audio::Probe(source);
    m.rate = info.stream.rate;
    m.channels = info.stream.channels;
    m.comments = info.stream.comments;
    std::optional<uint64_t> frames = info.stream.frames;
    std::optional<audio::Loop> loop;
    if (r.format != AlbumFormat::Native && info.loop) loop = info.loop->loop;
    const audio::Renderer::Open open = [&source] { return audio::OpenDecoder(source); };
    if (loop && !frames) frames = audio::CountFrames(*open());
    audio::RenderOptions options{r.loops, r.ending ? 0.0 : r.fadeSeconds, r.ending};
    m.layout = audio::LayOut(frames, loop, m.rate, options);
    m.warning = m.layout.warning;
    if (r.format != AlbumFormat::Native && !info.loop) {
      // Loop tags that give no loop (a length of 0, an end before the
      // start, no number): the track is played once, and the user hears why.
      std::string tagged;
      for (const std::string& c : m.comments) {
        std::string key = c.substr(0, c.find('='));
        for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (key.rfind("LOOP", 0) == 0 && key.find_first_not_of("LOOPSTARTENDLGH_") == std::string::npos)
          tagged += (tagged.empty() ? "" : ", ") + c;
      }
      if (!tagged.empty()) m.warning = "its loop tags (" + tagged + ") give no loop to play; rendered once, as it is";
    }
    if (r.format == AlbumFormat::Native && r.noReplayGain) return m;
    audio::Renderer renderer(open, m.layout);
    if (!r.noReplayGain) meter->emplace(m.rate, m.channels);
    std::optional<audio::FlacSignature> signature;
    if (r.format == AlbumFormat::Flac) signature.emplace(m.channels, r.bits);
    audio::TpdfDither dither(r.bits, Seed(e));
    const double scale = 1.0 / Scale(r.bits);
    std::vector<float> block(kBlock * m.channels);
    std::vector<int32_t> pcm(block.size());
    uint64_t made = 0;
    while (const std::size_t got = renderer.Read(block.data(), kBlock)) {
      if (InterruptSignal() != 0) return m;
      made += got;
      if (r.format == AlbumFormat::Native) {
        (*meter)->Add(block.data(), got);
        continue;
      }
      // The samples as they will be written.
      dither.Quantize(block.data(), got * m.channels, pcm.data());
      if (signature) signature->Write(pcm.data(), got);
      if (*meter) {
        for (std::size_t i = 0; i < got * m.channels; ++i) block[i] = static_cast<float>(pcm[i] * scale);
        (*meter)->Add(block.data(), got);
      }
    }
    m.layout.frames = made;  // as decoded, which the files' headers say
    if (signature) m.md5 = signature->Finish();
    if (*meter) {
      m.gain = {(*meter)->Lufs(), (*meter)->Peak()};
      m.measured = true;
    }
  } catch (const audio::Error& err) {
    m.error = err.what();
    meter->reset();
  }
  return m;
}

void PutU16(std::vector<unsigned char>& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void PutU32(std::vector<unsigned char>& b, uint32_t v) {
  PutU16(b, v & 0xFFFF);
  PutU16(b, v >> 16);
}

// A WAV file's head up to its data chunk's header: PCM, or
// WAVE_FORMAT_EXTENSIBLE for more than two channels or more than 16 bits.
std::vector<unsigned char> WavHead(uint32_t rate, uint32_t channels, unsigned bits, uint64_t dataSize) {
  const bool extensible = channels > 2 || bits > 16;
  const uint32_t block = channels * (bits / 8);
  std::vector<unsigned char> fmt;
  PutU16(fmt, extensible ? 0xFFFE : 1);
  PutU16(fmt, channels);
  PutU32(fmt, rate);
  PutU32(fmt, rate * block);
  PutU16(fmt, block);
  PutU16(fmt, bits);
  if (extensible) {
    static constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    PutU16(fmt, 22);
    PutU16(fmt, bits);
    PutU32(fmt, channels < 9 ? kMasks[channels] : 0);
    static constexpr unsigned char kPcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), kPcm, kPcm + 16);
  }
  std::vector<unsigned char> b = {'R', 'I', 'F', 'F'};
  PutU32(b, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, 4 + 8 + fmt.size() + 8 + dataSize)));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutU32(b, static_cast<uint32_t>(fmt.size()));
  b.insert(b.end(), fmt.begin(), fmt.end());
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutU32(b, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, dataSize)));
  return b;
}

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

bool FitsFlacPicture(const Picture& p) {
  // A FLAC metadata block's length has 24 bits.
  return p.data.size() + p.mime.size() + 32 <= 0xFFFFFF;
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
  out->tracks.assign(entries.size(), {});
  std::vector<std::optional<audio::GainMeter>> meters(entries.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < entries.size();) {
      if (InterruptSignal() != 0) return;
      out->tracks[k] = Measure(a, entries[k], r, &meters[k]);
      if (measured) measured(k);
    }
  };
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(entries.size())));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (const int sig = InterruptSignal()) return sig;
  std::vector<const audio::GainMeter*> album;
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (out->tracks[k].measured) {
      album.push_back(&*meters[k]);
      out->album.peak = std::max(out->album.peak, out->tracks[k].gain.peak);
    }
  if (!album.empty()) {
    out->album.lufs = audio::GainMeter::AlbumLufs(album);
    out->measured = true;
  }
  return 0;
}

std::vector<std::string> AlbumGainTags(const AlbumMeasure& m, std::size_t k) {
  if (!m.measured || k >= m.tracks.size() || !m.tracks[k].measured) return {};
  return audio::ReplayGainComments(m.tracks[k].gain, m.album);
}

CopyResult WriteRenderedTrack(const ArchiveFile& a, const Entry& entry, const TrackMeasure& m, const TrackTags& tags,
                              const AlbumRender& r, const std::function<CopyResult(std::span<const unsigned char>)>& write,
                              std::string* why) {
  CopyResult result;
  const auto put = [&](std::span<const unsigned char> bytes) {
    if (bytes.empty()) return true;
    result = write(bytes);
    return result.status == CopyStatus::Done;
  };
  try {
    EntryAudio source(a, entry);
    audio::Renderer renderer([&source] { return audio::OpenDecoder(source); }, m.layout);
    if (renderer.Rate() != m.rate || renderer.Channels() != m.channels || !m.layout.frames) {
      *why = "the track decoded differently the second time";
      return result;
    }
    const uint64_t frames = *m.layout.frames;
    audio::TpdfDither dither(r.bits, Seed(entry));
    std::vector<float> block(kBlock * m.channels);
    std::vector<int32_t> pcm(block.size());
    std::optional<audio::FlacEncoder> flac;
    std::vector<unsigned char> bytes;
    if (r.format == AlbumFormat::Flac) {
      audio::FlacSettings s;
      s.rate = m.rate;
      s.channels = m.channels;
      s.bits = r.bits;
      s.frames = frames;
      // The cover as a PICTURE block of its own, not in the comments.
      TrackTags comments = tags;
      comments.cover = nullptr;
      s.comments = TaggedComments(m.comments, comments);
      audio::Picture picture;
      if (tags.cover && !FitsFlacPicture(*tags.cover)) {
        *why = "the cover is too large for FLAC, whose picture block holds less than 16 MiB";
        return result;
      }
      if (tags.cover) {
        picture.mime = tags.cover->mime;
        picture.width = tags.cover->width;
        picture.height = tags.cover->height;
        picture.depth = tags.cover->depth;
        picture.data = tags.cover->data;
        s.picture = &picture;
      }
      s.md5 = m.md5;
      flac.emplace(s);
      if (!put(flac->TakeBytes())) return result;
    } else {
      const uint64_t dataSize = frames * m.channels * (r.bits / 8);
      const std::vector<unsigned char> head = WavHead(m.rate, m.channels, r.bits, dataSize);
      const TaggedCopy copy = TagWav(head, head.size() + dataSize, tags);
      if (!copy.error.empty()) {
        *why = copy.error == "the tagged file would pass 4 GiB" ? "the rendered WAV would pass 4 GiB; use --format flac"
                                                                 : copy.error;
        return result;
      }
      for (const Piece& p : copy.pieces)
        if (!put(p.kind == Piece::Kind::Old ? std::span<const unsigned char>(head).subspan(p.from, p.size)
                                            : std::span<const unsigned char>(p.bytes)))
          return result;
      if (!put(std::span<const unsigned char>(head).subspan(copy.rest))) return result;
      bytes.reserve(block.size() * 3);
    }
    uint64_t made = 0;
    while (const std::size_t got = renderer.Read(block.data(), kBlock)) {
      if (const int sig = InterruptSignal()) {
        result.status = CopyStatus::Interrupted;
        result.err = sig;
        return result;
      }
      made += got;
      if (made > frames) break;
      dither.Quantize(block.data(), got * m.channels, pcm.data());
      if (flac) {
        flac->Write(pcm.data(), got);
        if (!put(flac->TakeBytes())) return result;
        continue;
      }
      bytes.clear();
      for (std::size_t i = 0; i < got * m.channels; ++i) {
        const auto v = static_cast<uint32_t>(pcm[i]);
        bytes.push_back(static_cast<unsigned char>(v));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        if (r.bits == 24) bytes.push_back(static_cast<unsigned char>(v >> 16));
      }
      if (!put(bytes)) return result;
    }
    if (made != frames) {
      *why = "the track decoded to " + std::to_string(made) + " samples the second time, not " +
             std::to_string(frames);
      return result;
    }
    if (flac) {
      flac->Finish();
      if (!put(flac->TakeBytes())) return result;
    }
  } catch (const audio::Error& err) {
    *why = err.what();
  }
  return result;
}

}  // namespace pakx
