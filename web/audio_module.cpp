// The page's second module: the audio target, compiled on the first
// conversion or render that needs it (page.html keeps it as text until
// then), so opening an archive costs nothing more.
#include <emscripten/bind.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio.h"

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
  // How far into the file reading has come, 0 to 1.
  double Reached() const { return size_ ? double(std::min(reached_, size_)) / double(size_) : 1; }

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
    reached_ = std::max(reached_, start + block_.size());
  }
  val reader_;
  uint64_t size_;
  std::vector<unsigned char> block_;
  uint64_t blockStart_ = 0;
  uint64_t reached_ = 0;
};

// The codec the first bytes announce, "" for none the audio target reads.
std::string SniffHead(const std::string& head) {
  const auto codec = audio::Sniff({reinterpret_cast<const unsigned char*>(head.data()), head.size()});
  return codec ? std::string(audio::CodecName(*codec)) : "";
}

// A file's codec, rate, channels, decoded length and loudness, read
// through `reader`; `progress(fraction)` now and then. {error} when the
// audio target refuses it.
val Probe(val reader, val progress) {
  val out = val::object();
  try {
    PageSource source(std::move(reader));
    auto decoder = audio::OpenDecoder(source);
    const audio::StreamInfo& info = decoder->Info();
    audio::LoudnessMeter meter(info.rate, info.channels);
    std::vector<float> block(4096 * std::size_t(info.channels));
    double frames = 0;
    unsigned blocks = 0;
    while (std::size_t n = decoder->Read(block.data(), 4096)) {
      meter.Add(block.data(), n);
      frames += double(n);
      if (++blocks % 64 == 0) progress(source.Reached());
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

EMSCRIPTEN_BINDINGS(gravemire_audio_replace) {
  emscripten::function("sniff", &SniffHead);
  emscripten::function("probe", &Probe);
}
// ---- end of the page's "Replace…" ----------------------------------------
