// The page's second module: the audio target, compiled on the first
// conversion or render that needs it (page.html keeps it as text until
// then), so opening an archive costs nothing more.
#include <emscripten/bind.h>

#include <string>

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
