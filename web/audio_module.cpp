// The page's second module: the audio target, compiled on the first
// conversion or render that needs it (page.html keeps it as text until
// then), so opening an archive costs nothing more.
#include <emscripten/bind.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/convert.h"

namespace {

std::string Versions() {
  std::string text;
  for (const auto& library : audio::LibraryVersions())
    text += (text.empty() ? "" : ", ") + library.name + " " + library.version;
  return text;
}

// What a file holds: codec, rate, channels, decoded length and loudness;
// {error} when the audio target refuses it.
emscripten::val Summary(const std::string& bytes) {
  emscripten::val out = emscripten::val::object();
  try {
    audio::MemorySource source({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    auto decoder = audio::OpenDecoder(source);
    const audio::StreamInfo& info = decoder->Info();
    audio::LoudnessMeter meter(info.rate, info.channels);
    std::vector<float> block(4096 * std::size_t(info.channels));
    double frames = 0;
    while (std::size_t n = decoder->Read(block.data(), 4096)) {
      meter.Add(block.data(), n);
      frames += double(n);
    }
    out.set("codec", std::string(audio::CodecName(info.codec)));
    out.set("rate", info.rate);
    out.set("channels", info.channels);
    out.set("frames", frames);
    out.set("lufs", meter.IntegratedLufs());
    out.set("truePeak", meter.TruePeakDbtp());
  } catch (const audio::Error& e) {
    out.set("error", std::string(e.what()));
  }
  return out;
}

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_audio) {
  emscripten::function("versions", &Versions);
  emscripten::function("summary", &Summary);
}

// ---- The page's "Replace…": what runs in its worker ----------------------
namespace {

using emscripten::val;

// A file of the page read through a JavaScript reader {size, read(offset,
// view) -> bytes read, or -1 with reader.error set}: in the worker that is
// FileReaderSync over File.slice, one block at a time, so a file of any size
// costs one block of memory.
class PageSource final : public audio::Source {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  explicit PageSource(val reader) : reader_(std::move(reader)), size_(uint64_t(reader_["size"].as<double>())) {}
  uint64_t Size() const override { return size_; }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < n && offset + done < size_) {
      const uint64_t at = offset + done;
      if (block_.empty() || at < blockStart_ || at >= blockStart_ + block_.size()) Load(at - at % kBlock);
      const std::size_t from = std::size_t(at - blockStart_);
      const std::size_t take = std::min(n - done, block_.size() - from);
      std::copy_n(block_.data() + from, take, out + done);
      done += take;
    }
    return done;
  }

 private:
  void Load(uint64_t start) {
    block_.resize(std::size_t(std::min<uint64_t>(kBlock, size_ - start)));
    const double got = reader_.call<double>("read", double(start),
                                            val(emscripten::typed_memory_view(block_.size(), block_.data())));
    if (got != double(block_.size())) {
      block_.clear();
      throw audio::Error(got < 0 ? reader_["error"].as<std::string>() : "the file is shorter than when it was chosen");
    }
    blockStart_ = start;
  }
  val reader_;
  uint64_t size_;
  std::vector<unsigned char> block_;
  uint64_t blockStart_ = 0;
};

// {codec}: the codec the first bytes announce, "" for none the audio
// target reads; {what}: then what the file is ("an MP4/AAC file"), or "".
val SniffHead(const std::string& head) {
  const std::span<const unsigned char> bytes{reinterpret_cast<const unsigned char*>(head.data()), head.size()};
  const auto codec = audio::Sniff(bytes);
  val out = val::object();
  out.set("codec", codec ? std::string(audio::CodecName(*codec)) : "");
  out.set("what", codec ? "" : audio::DescribeUnreadable(bytes));
  return out;
}

// The loop form most of the archive's tagged tracks use (`tracks`: readers
// of its audio entries); LOOPSTART/LOOPLENGTH when none has a loop.
audio::LoopForm ArchiveLoopForm(const val& tracks) {
  const audio::LoopForm forms[] = {audio::LoopForm::StartLength, audio::LoopForm::StartEnd,
                                   audio::LoopForm::UnderscoreStartEnd};
  unsigned count[3] = {};
  const unsigned n = tracks["length"].as<unsigned>();
  for (unsigned i = 0; i < n; ++i) {
    try {
      PageSource track(tracks[i]);
      auto decoder = audio::OpenDecoder(track);
      if (auto loop = audio::LoopFromComments(decoder->Info().comments)) ++count[int(loop->form)];
    } catch (const audio::Error&) {
      // A track that does not decode tags nothing.
    }
  }
  int best = 0;
  for (int f = 1; f < 3; ++f)
    if (count[f] > count[best]) best = f;
  return forms[best];
}

// The bytes a sink is handed, as Uint8Arrays of about 1 MiB each.
class PartsSink final : public audio::Sink {
 public:
  static constexpr std::size_t kPart = 1 << 20;
  void Write(const unsigned char* bytes, std::size_t n) override {
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    if (buffer_.size() >= kPart) Flush();
  }
  val Take() {
    Flush();
    return parts_;
  }

 private:
  void Flush() {
    if (buffer_.empty()) return;
    parts_.call<void>("push", val::global("Uint8Array").new_(emscripten::typed_memory_view(buffer_.size(), buffer_.data())));
    buffer_.clear();
  }
  std::vector<unsigned char> buffer_;
  val parts_ = val::array();
};

// A file converted into the entry's format, as pakx replace converts it:
// `input` and `entry` readers, `tracks` readers of the archive's audio
// entries (their loop form, asked only when a loop is written), `choices`
// {wav (the entry is WAV, else Vorbis), rate, channels (the entry's, as
// its row shows them), loop: "own"|"keep"|"none"|"set", loopStart, loopEnd
// (frames at the entry's rate or m:ss.fff), loudness: "" | "match"}.
// Returns {parts, summary, warnings, lostLoop (the entry looped, the new
// track does not and nothing was chosen)} or {error}.
val Convert(val input, val entry, val tracks, val choices, val progress) {
  val out = val::object();
  try {
    PageSource in(std::move(input));
    PageSource own(std::move(entry));
    audio::InputInfo entryInfo;
    try {
      entryInfo = audio::Probe(own);
    } catch (const audio::Error&) {
      throw audio::Error("the entry cannot be decoded, so its format is not known");
    }
    const bool wav = choices["wav"].as<bool>();
    audio::Target target;
    target.codec = wav ? audio::Target::Codec::Wav : audio::Target::Codec::Vorbis;
    target.rate = choices["rate"].as<uint32_t>();
    target.channels = choices["channels"].as<uint32_t>();
    target.nominalBitrate = entryInfo.stream.nominalBitrate;
    target.bits = wav ? entryInfo.stream.bits : 16;
    const audio::InputInfo inputInfo = audio::Probe(in);

    audio::ConvertOptions o;
    const std::string loop = choices["loop"].as<std::string>();
    using LC = audio::ConvertOptions::LoopChoice;
    o.loop = loop == "keep" ? LC::Keep : loop == "none" ? LC::None : loop == "set" ? LC::Set : LC::Own;
    if (entryInfo.loop) o.entryLoop = entryInfo.loop->loop;
    if (o.loop == LC::Set) {
      const std::string from = choices["loopStart"].as<std::string>(), to = choices["loopEnd"].as<std::string>();
      const auto start = audio::ParseFramePosition(from, target.rate), end = audio::ParseFramePosition(to, target.rate);
      if (!start || !end || *end <= *start)
        throw audio::Error("the loop from '" + from + "' to '" + to + "': give frames at the entry's " +
                           std::to_string(target.rate) + " Hz or times as m:ss.fff, the end after the start");
      o.setLoop = audio::Loop{*start, *end};
    }
    const bool loops = (o.loop == LC::Own && inputInfo.loop) || o.loop == LC::Set || (o.loop == LC::Keep && o.entryLoop);
    if (loops && target.codec == audio::Target::Codec::Vorbis) o.loopForm = ArchiveLoopForm(tracks);
    o.entryLufs = audio::MeasureLoudness(own).integratedLufs;
    if (choices["loudness"].as<std::string>() == "match") o.loudness = audio::ConvertOptions::LoudnessChoice::Match;

    PartsSink sink;
    audio::ConvertProgress p;
    p.onProgress = [&progress](double fraction) { progress(fraction); };
    const audio::ConvertReport report = audio::Convert(in, target, o, sink, p);
    out.set("parts", sink.Take());
    out.set("summary", audio::Summary(report));
    val warnings = val::array();
    for (const std::string& w : report.warnings) warnings.call<void>("push", w);
    out.set("warnings", warnings);
    out.set("lostLoop", o.loop == LC::Own && !inputInfo.loop && o.entryLoop.has_value());
  } catch (const audio::Error& e) {
    out.set("error", std::string(e.what()));
  }
  return out;
}

// A WAV's bits per sample as the decoder reads them; 0 when it does not.
uint32_t WavBits(val reader) {
  try {
    PageSource source(std::move(reader));
    return audio::OpenDecoder(source)->Info().bits;
  } catch (const audio::Error&) {
    return 0;
  }
}

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_audio_replace) {
  emscripten::function("sniff", &SniffHead);
  emscripten::function("wavBits", &WavBits);
  emscripten::function("convert", &Convert);
}
// ---- end of the page's "Replace…" ----------------------------------------

// ---- The page's "Save all as album": ReplayGain, in the same worker -------
#include "audio/album_track.h"

namespace {

// The ReplayGain tags of each of `tracks` (readers of the archive's entries,
// in album order) as `pakx soundtrack` measures a native album: each track
// decoded as it is, its loudness and true peak, the album's from all of
// them. Each track's tags ("KEY=value"), [] for one that does not decode.
val AlbumGain(const val& tracks, const val& progress) {
  const unsigned n = tracks["length"].as<unsigned>();
  std::vector<std::optional<audio::TrackMeasure>> measures(n);
  std::vector<const audio::TrackMeasure*> measured;
  for (unsigned k = 0; k < n; ++k) {
    try {
      PageSource source(tracks[k]);
      measures[k] = audio::MeasureTrack(source, audio::TrackOptions{});
      measured.push_back(&*measures[k]);
    } catch (const audio::Error&) {
      // copied without ReplayGain, as pakx does
    }
    progress(double(k + 1) / n);
  }
  const std::optional<audio::Gain> album = audio::AlbumGain(measured);
  val out = val::array();
  for (unsigned k = 0; k < n; ++k) {
    val tags = val::array();
    if (measures[k])
      for (const std::string& t : audio::TrackGainTags(*measures[k], album)) tags.call<void>("push", t);
    out.call<void>("push", tags);
  }
  return out;
}

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_album) { emscripten::function("albumGain", &AlbumGain); }

// ---- The page's "Save all as album" in FLAC: both passes, in the worker ---

namespace {

// The bytes a sink is handed, sent on to the page as they come, in
// Uint8Arrays of about 1 MiB: a track's file is never whole in the worker.
class SendingSink final : public audio::Sink {
 public:
  static constexpr std::size_t kPart = 1 << 20;
  explicit SendingSink(val send) : send_(std::move(send)) {}
  void Write(const unsigned char* bytes, std::size_t n) override {
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    if (buffer_.size() >= kPart) Flush();
  }
  void Flush() {
    if (buffer_.empty()) return;
    send_(val::global("Uint8Array").new_(emscripten::typed_memory_view(buffer_.size(), buffer_.data())));
    buffer_.clear();
  }

 private:
  val send_;
  std::vector<unsigned char> buffer_;
};

// A rendered album as `pakx soundtrack --format flac` makes it: the first
// pass over every track (Measure, in album order), the album's gain from
// them (Finish), then each track's file (Write). What the first pass found
// stays here between the passes: a few KiB a track.
class PageAlbumRender {
 public:
  // `o`: {loops, fade, ending, bits, replayGain, picture: null or {mime,
  // width, height, depth, data}}.
  explicit PageAlbumRender(const val& o) {
    options_.format = audio::TrackFormat::Flac;
    options_.render.loops = o["loops"].as<unsigned>();
    options_.render.ending = o["ending"].as<bool>();
    options_.render.fadeSeconds = options_.render.ending ? 0.0 : o["fade"].as<double>();
    options_.bits = o["bits"].as<unsigned>();
    options_.replayGain = o["replayGain"].as<bool>();
    const val p = o["picture"];
    if (!p.isNull() && !p.isUndefined()) {
      libpak::Picture picture;
      picture.mime = p["mime"].as<std::string>();
      picture.width = p["width"].as<uint32_t>();
      picture.height = p["height"].as<uint32_t>();
      picture.depth = p["depth"].as<uint32_t>();
      picture.data = emscripten::convertJSArrayToNumberVector<unsigned char>(p["data"]);
      picture_ = std::move(picture);
    }
  }
  // Whether FLAC's picture block holds the cover (none: true).
  bool CoverFits() const { return !picture_ || audio::FitsFlacPicture(*picture_); }
  // The first pass over the next track (`seed`: [its entry's index, its
  // size]): {seconds, warning} or {error} for one that cannot be decoded.
  val Measure(val reader, const val& seed) {
    val out = val::object();
    audio::TrackOptions o = options_;
    o.seed = audio::TrackSeed(seed[0].as<uint32_t>(), uint64_t(seed[1].as<double>()));
    seeds_.push_back(o.seed);
    try {
      PageSource source(std::move(reader));
      audio::TrackMeasure m = audio::MeasureTrack(source, o);
      out.set("seconds", m.rate != 0 && m.layout.frames ? double(*m.layout.frames) / m.rate : 0.0);
      out.set("warning", m.warning);
      tracks_.push_back(std::move(m));
    } catch (const audio::Error& e) {
      tracks_.emplace_back();
      out.set("error", std::string(e.what()));
    }
    return out;
  }
  // The album's gain, once every track is measured.
  void Finish() {
    std::vector<const audio::TrackMeasure*> measured;
    for (const auto& t : tracks_)
      if (t) measured.push_back(&*t);
    album_ = audio::AlbumGain(measured);
  }
  // Track k's file (k as measured), its bytes to `send` in parts, and
  // `progress` how far it is; `tags`
  // the album's for it ({title, album, number, total, artist, date}, from
  // libpak's album in the page's module). {} or {error}.
  val Write(val reader, uint32_t k, const val& tags, val send, val progress) {
    val out = val::object();
    try {
      if (k >= tracks_.size() || !tracks_[k]) throw audio::Error("the track was not measured");
      libpak::TrackTags t;
      t.title = tags["title"].as<std::string>();
      t.album = tags["album"].as<std::string>();
      t.number = tags["number"].as<uint32_t>();
      t.total = tags["total"].as<uint32_t>();
      t.artist = tags["artist"].as<std::string>();
      t.date = tags["date"].as<std::string>();
      t.extra = audio::TrackGainTags(*tracks_[k], album_);
      t.dropLoop = true;
      if (picture_) t.cover = &*picture_;
      audio::TrackOptions o = options_;
      o.seed = seeds_[k];
      PageSource source(std::move(reader));
      SendingSink sink(std::move(send));
      // Between blocks of the render, which hands out 4096 frames at a time:
      // how much of the track's length is written.
      const double frames = double(tracks_[k]->layout.frames.value_or(0));
      double blocks = 0;
      audio::WriteTrack(source, *tracks_[k], o, t, sink, [&] {
        progress(frames > 0 ? std::min(1.0, ++blocks * 4096 / frames) : 0.0);
        return false;
      });
      sink.Flush();
    } catch (const audio::Error& e) {
      out.set("error", std::string(e.what()));
    }
    return out;
  }

 private:
  audio::TrackOptions options_;
  std::optional<libpak::Picture> picture_;
  std::vector<std::optional<audio::TrackMeasure>> tracks_;  // in album order; none: not decoded
  std::vector<uint64_t> seeds_;
  std::optional<audio::Gain> album_;
};

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_album_render) {
  emscripten::class_<PageAlbumRender>("AlbumRender")
      .constructor<const val&>()
      .function("coverFits", &PageAlbumRender::CoverFits)
      .function("measure", &PageAlbumRender::Measure)
      .function("finish", &PageAlbumRender::Finish)
      .function("write", &PageAlbumRender::Write);
}
