// FLAC frames by libFLAC's stream encoder, written as they are made: the
// caller takes the bytes after each block and writes them on, so nothing is
// held but a block. The encoder makes the frames only; the head ("fLaC" and
// the metadata blocks) is the caller's (audio/album_track.h's FlacHead),
// which may be written before the frames (its length and MD5 from a first
// pass over the same samples, FlacSignature) or over room left for it. The
// same samples and settings give the same bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio {

using Md5 = std::array<unsigned char, 16>;

// The frames' block size: level 8's own, which STREAMINFO states.
inline constexpr unsigned kFlacBlocksize = 4096;

struct FlacSettings {
  uint32_t rate = 0, channels = 0;
  unsigned bits = 16;       // 16 or 24
  unsigned level = 8;       // as flac's -0 … -8
  bool verify = true;       // libFLAC decodes each frame again and compares
};

class FlacEncoder {
 public:
  explicit FlacEncoder(const FlacSettings& settings);
  ~FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;
  // Samples as signed integers of `bits` bits, interleaved.
  void Write(const int32_t* interleaved, std::size_t frames);
  // Ends the stream; no Write after it.
  void Finish();
  // The frames' bytes made since the last call.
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
