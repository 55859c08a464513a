// The conversion on arbitrary input files (truncated and lying headers of
// every format, empty files, long silences): it either refuses with a
// message before its sink sees a byte, or writes a file the decoders read
// back with the frames it reported. The length limit is a minute, so a
// header that claims hours is refused at once and time stays bounded.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/convert.h"
#include "fuzz/fuzz_support.h"

namespace {

class BytesSink final : public audio::Sink {
 public:
  void Write(const unsigned char* p, std::size_t n) override { bytes.insert(bytes.end(), p, p + n); }
  std::vector<unsigned char> bytes;
};

void Try(std::span<const unsigned char> input, const audio::Target& target, uint8_t steer) {
  audio::MemorySource source(input);
  audio::ConvertOptions o;
  o.maxSeconds = 60;
  o.quality = 0;
  if (steer & 1) o.loudness = audio::ConvertOptions::LoudnessChoice::Target, o.targetLufs = -14;
  if (steer & 2) o.loop = audio::ConvertOptions::LoopChoice::Set, o.setLoop = audio::Loop{10, 2000};
  BytesSink sink;
  audio::ConvertReport r;
  try {
    r = audio::Convert(source, target, o, sink);
  } catch (const audio::Error& e) {
    FUZZ_CHECK(std::strlen(e.what()) > 0, "a refusal without a reason");
    // The second pass reads what the first read; a refusal after bytes
    // were written would leave half a file to whoever called.
    FUZZ_CHECK(sink.bytes.empty(), "refused after writing");
    return;
  }
  FUZZ_CHECK(r.outputFrames > 0 && !sink.bytes.empty(), "converted to nothing");
  FUZZ_CHECK(r.outputFrames <= uint64_t(o.maxSeconds) * target.rate, "longer than the limit");
  audio::MemorySource back(sink.bytes);
  auto decoder = audio::OpenDecoder(back);
  FUZZ_CHECK(decoder->Info().rate == target.rate && decoder->Info().channels == target.channels,
             "not the target's rate and channels");
  const audio::Pcm pcm = audio::DecodeAll(*decoder);
  FUZZ_CHECK(pcm.Frames() == r.outputFrames, "another length than reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte steers the options; the rest is the file, in a buffer
  // of exactly its size.
  const uint8_t steer = data[0];
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  std::memcpy(copy.get(), data + 1, size - 1);
  const std::span<const unsigned char> input(copy.get(), size - 1);
  const audio::Target targets[] = {{audio::Target::Codec::Vorbis, 22050, 1, 64000, 16},
                                   {audio::Target::Codec::Wav, 8000, 2, 0, (steer & 4) ? 8u : 16u}};
  Try(input, targets[(steer >> 3) & 1], steer);
  return 0;
}
