// The page's second module: the audio target, compiled on the first
// conversion or render that needs it (page.html keeps it as text until
// then), so opening an archive costs nothing more.
#include <emscripten/bind.h>

#include <algorithm>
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

// The codec the first bytes announce, "" for none the audio target reads.
std::string SniffHead(const std::string& head) {
  const auto codec = audio::Sniff({reinterpret_cast<const unsigned char*>(head.data()), head.size()});
  return codec ? std::string(audio::CodecName(*codec)) : "";
}

uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The format an entry's own bytes give: its rate and channels as decoded,
// a Vorbis entry's nominal bitrate (its identification header, on the
// first page), a WAV entry's bits per sample (its fmt chunk).
audio::Target EntryTarget(PageSource& entry, const audio::StreamInfo& info) {
  audio::Target t;
  t.rate = info.rate;
  t.channels = info.channels;
  unsigned char head[4096];
  const std::size_t n = entry.ReadAt(0, head, sizeof head);
  if (info.codec == audio::Codec::Vorbis) {
    t.codec = audio::Target::Codec::Vorbis;
    if (n >= 27 && std::size_t(27 + head[26] + 24) <= n) {
      const unsigned char* packet = head + 27 + head[26];
      const int32_t nominal = int32_t(Le(packet + 20, 4));
      if (packet[0] == 1 && std::equal(packet + 1, packet + 7, "vorbis") && nominal > 0) t.nominalBitrate = uint32_t(nominal);
    }
  } else if (info.codec == audio::Codec::Wav) {
    t.codec = audio::Target::Codec::Wav;
    for (std::size_t at = 12; at + 8 <= n;) {
      const uint32_t size = Le(head + at + 4, 4);
      if (std::equal(head + at, head + at + 4, "fmt ") && at + 8 + 16 <= n) {
        t.bits = Le(head + at + 8 + 14, 2);
        break;
      }
      at += 8 + std::size_t(size) + (size & 1);
    }
  } else {
    throw audio::Error("the entry is neither Ogg Vorbis nor WAV");
  }
  return t;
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
// {loop: "own"|"keep"|"none"|"set", loopStart, loopEnd (frames at the
// entry's rate or m:ss.fff), loudness: "" | "match"}. Returns {parts,
// summary, warnings} or {error}.
val Convert(val input, val entry, val tracks, val choices, val progress) {
  val out = val::object();
  try {
    PageSource in(std::move(input));
    PageSource own(std::move(entry));
    const audio::InputInfo entryInfo = audio::Probe(own);
    const audio::Target target = EntryTarget(own, entryInfo.stream);
    const audio::InputInfo inputInfo = audio::Probe(in);

    audio::ConvertOptions o;
    const std::string loop = choices["loop"].as<std::string>();
    using LC = audio::ConvertOptions::LoopChoice;
    o.loop = loop == "keep" ? LC::Keep : loop == "none" ? LC::None : loop == "set" ? LC::Set : LC::Own;
    if (entryInfo.loop) o.entryLoop = entryInfo.loop->loop;
    if (o.loop == LC::Set) {
      const std::string from = choices["loopStart"].as<std::string>(), to = choices["loopEnd"].as<std::string>();
      const auto start = audio::ParseFramePosition(from, target.rate), end = audio::ParseFramePosition(to, target.rate);
      if (!start) throw audio::Error("the loop's start '" + from + "' is neither a sample number nor a time m:ss.fff");
      if (!end) throw audio::Error("the loop's end '" + to + "' is neither a sample number nor a time m:ss.fff");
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
  } catch (const audio::Error& e) {
    out.set("error", std::string(e.what()));
  }
  return out;
}

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_audio_replace) {
  emscripten::function("sniff", &SniffHead);
  emscripten::function("convert", &Convert);
}
// ---- end of the page's "Replace…" ----------------------------------------
