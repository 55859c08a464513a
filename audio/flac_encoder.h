// FLAC by libFLAC's stream encoder, written as it is made: the caller takes
// the bytes after each block and writes them on, so nothing is held but a
// block. The header goes first and nothing is rewritten afterwards, so
// STREAMINFO's length is the one given here (the caller knows it exactly)
// and its MD5 is the one given too: libFLAC only knows it at the end, and a
// writer that cannot seek back gets it from a first pass over the same
// samples (FlacSignature). The same samples and settings give the same
// bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// An embedded picture, as FLAC's PICTURE block and Vorbis comments'
// METADATA_BLOCK_PICTURE hold one.
struct Picture {
  uint32_t type = 3;  // the front cover
  std::string mime;   // "image/png", "image/jpeg"
  uint32_t width = 0, height = 0, depth = 0;
  std::vector<unsigned char> data;
};

using Md5 = std::array<unsigned char, 16>;

struct FlacSettings {
  uint32_t rate = 0, channels = 0;
  unsigned bits = 16;       // 16 or 24
  uint64_t frames = 0;      // the stream's length, written into STREAMINFO; 0: not known
  unsigned level = 8;       // as flac's -0 … -8
  bool verify = true;       // libFLAC decodes each frame again and compares
  std::vector<std::string> comments;  // "KEY=value", in order
  const Picture* picture = nullptr;
  std::optional<Md5> md5;   // STREAMINFO's signature of the samples; none: zeros (unknown)
  unsigned padding = 4096;  // a PADDING block, room for tags edited later; 0: none
};

class FlacEncoder {
 public:
  explicit FlacEncoder(const FlacSettings& settings);
  ~FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;
  // Samples as signed integers of `bits` bits, interleaved.
  void Write(const int32_t* interleaved, std::size_t frames);
  // Ends the stream; no Write after it. Throws Error when the frames
  // written differ from the length given.
  void Finish();
  // The bytes made since the last call.
  std::vector<unsigned char> TakeBytes();
  // The MD5 of the samples, after Finish.
  Md5 Signature() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The MD5 FLAC's STREAMINFO holds for these samples: of the samples as
// little-endian integers of bits/8 bytes, interleaved.
class FlacSignature {
 public:
  FlacSignature(uint32_t channels, unsigned bits);
  ~FlacSignature();
  void Write(const int32_t* interleaved, std::size_t frames);
  Md5 Finish();

 private:
  void Block(const unsigned char* b);  // one 64-byte block
  uint32_t channels_;
  unsigned bytes_;  // per sample
  uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char pending_[64];
  std::size_t used_ = 0;
  uint64_t length_ = 0;  // bytes so far
};

}  // namespace audio
