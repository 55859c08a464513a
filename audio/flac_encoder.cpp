// FLAC encoding by libFLAC's stream encoder.
#include "audio/flac_encoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>

#include "audio/audio.h"

namespace audio {

// Lives on the heap behind state_, so the address given to libFLAC as callback data stays the same
// for the encoder's whole life.
struct FlacEncoder::State {
  FLAC__StreamEncoder* encoder = nullptr;
  std::vector<unsigned char> bytes;
  Md5 signature{};
  bool finished = false;

  // Deleting an encoder that was not finished makes libFLAC finish it, which can call the
  // callbacks. They may still write to bytes and signature, because members are destroyed only
  // after this body.
  ~State() {
    if (encoder) FLAC__stream_encoder_delete(encoder);
  }

  static FLAC__StreamEncoderWriteStatus WriteCb(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                                uint32_t samples, uint32_t, void* d) {
    // libFLAC's own head (its STREAMINFO and an empty VORBIS_COMMENT) comes
    // without samples: the caller writes the head.
    if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    auto* s = static_cast<State*>(d);
    s->bytes.insert(s->bytes.end(), buffer, buffer + n);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  // Called while the encoder finishes, when the MD5 over all samples is known; until then
  // signature is all zeros.
  static void MetadataCb(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* m, void* d) {
    auto* s = static_cast<State*>(d);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) std::memcpy(s->signature.data(), m->data.stream_info.md5sum, 16);
  }
};

// If anything here throws, state_ is already complete and its destructor frees the encoder, so no
// clean-up is needed on the way out.
FlacEncoder::FlacEncoder(const FlacSettings& o) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (o.channels == 0 || o.channels > 8 || o.rate == 0 || (o.bits != 16 && o.bits != 24))
    throw Error("FLAC takes 1 to 8 channels of 16 or 24 bits");
  s.encoder = FLAC__stream_encoder_new();
  if (!s.encoder) throw Error("out of memory for the FLAC encoder");
  // Settings are accepted only before the init call, and the chain stops at the first one refused.
  const bool ok = FLAC__stream_encoder_set_compression_level(s.encoder, o.level) &&
                  FLAC__stream_encoder_set_blocksize(s.encoder, kFlacBlocksize) &&
                  FLAC__stream_encoder_set_verify(s.encoder, o.verify) &&
                  FLAC__stream_encoder_set_channels(s.encoder, o.channels) &&
                  FLAC__stream_encoder_set_bits_per_sample(s.encoder, o.bits) &&
                  FLAC__stream_encoder_set_sample_rate(s.encoder, o.rate);
  if (!ok) throw Error("libFLAC refused the encoder's settings");
  // The two nulls are the seek and tell callbacks. Output cannot be rewound, so libFLAC does not
  // patch its STREAMINFO in place, and the final one is picked up in MetadataCb.
  if (FLAC__stream_encoder_init_stream(s.encoder, State::WriteCb, nullptr, nullptr, State::MetadataCb, &s) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    throw Error(std::string("libFLAC could not start: ") +
                FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
}

// Defined here because the unique_ptr needs the full State to delete it.
FlacEncoder::~FlacEncoder() = default;

// libFLAC gathers samples into blocks, so a call may add nothing to bytes and a later one may add
// several frames.
void FlacEncoder::Write(const int32_t* interleaved, std::size_t frames) {
  State& s = *state_;
  if (s.finished) throw Error("FLAC samples after the end");
  if (frames == 0) return;
  static_assert(sizeof(FLAC__int32) == sizeof(int32_t));
  if (!FLAC__stream_encoder_process_interleaved(s.encoder, reinterpret_cast<const FLAC__int32*>(interleaved),
                                                static_cast<uint32_t>(frames)))
    throw Error(std::string("libFLAC: ") + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
}

void FlacEncoder::Finish() {
  State& s = *state_;
  if (s.finished) return;
  // Set before the call, so a finish that failed is not tried again. Finishing writes out the
  // last, possibly shorter block, so TakeBytes is needed once more afterwards.
  s.finished = true;
  if (!FLAC__stream_encoder_finish(s.encoder))
    throw Error(std::string("libFLAC: ") + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
}

// Hands over what was encoded since the last call and leaves the buffer empty, so output can be
// drained between writes.
std::vector<unsigned char> FlacEncoder::TakeBytes() {
  State& s = *state_;
  std::vector<unsigned char> out;
  out.swap(s.bytes);
  return out;
}

// Meaningful only after Finish, which is what makes libFLAC report the sum.
Md5 FlacEncoder::Signature() const { return state_->signature; }

FlacSignature::FlacSignature(uint32_t channels, unsigned bits) : channels_(channels), bytes_(bits / 8) {}

FlacSignature::~FlacSignature() = default;

// MD5 (RFC 1321).
void FlacSignature::Block(const unsigned char* b) {
  static constexpr uint32_t kK[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr unsigned kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  // MD5 reads its block as sixteen little-endian words; building them by shifts gives the same on
  // any byte order.
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 | uint32_t{b[4 * i + 3]} << 24;
  uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3];
  // Four rounds of sixteen steps, each with its own mixing function f and its own order g of the
  // message words. In the second round step 17 takes word (5 * 17 + 1) % 16 = 6.
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (bb & c) | (~bb & d);
      g = i;
    } else if (i < 32) {
      f = (d & bb) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = bb ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (bb | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t t = d;
    d = c;
    c = bb;
    const uint32_t x = a + f + kK[i] + m[g];
    // Rotates left. The amounts lie between 4 and 23, so neither shift reaches the word's width.
    bb = bb + (x << kS[i] | x >> (32 - kS[i]));
    a = t;
  }
  // The block's result is added to the running state, which chains the blocks together.
  h_[0] += a;
  h_[1] += bb;
  h_[2] += c;
  h_[3] += d;
}

// Hashes the samples as FLAC defines its signature: interleaved, little-endian, in bytes_ bytes
// each. At 16 bits -2 goes in as FE FF. The result does not depend on how the samples are split
// over calls.
void FlacSignature::Write(const int32_t* interleaved, std::size_t frames) {
  const std::size_t n = frames * channels_;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint32_t>(interleaved[i]);
    for (unsigned k = 0; k < bytes_; ++k) {
      pending_[used_++] = static_cast<unsigned char>(v >> (8 * k));
      // A full block is hashed at once, so used_ is below 64 between calls and Finish has room for
      // its first padding byte.
      if (used_ == 64) {
        Block(pending_);
        used_ = 0;
      }
    }
  }
  length_ += uint64_t{n} * bytes_;
}

// Pads and hashes what is left, changing the state, so it is called once, after the last Write.
Md5 FlacSignature::Finish() {
  const uint64_t bits = length_ * 8;
  pending_[used_++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes pending the marker makes 56 and it
  // still fits; with 60 it makes 61, so this block is filled with zeros and the length goes into
  // another.
  if (used_ > 56) {
    while (used_ < 64) pending_[used_++] = 0;
    Block(pending_);
    used_ = 0;
  }
  while (used_ < 56) pending_[used_++] = 0;
  for (int k = 0; k < 8; ++k) pending_[used_++] = static_cast<unsigned char>(bits >> (8 * k));
  Block(pending_);
  used_ = 0;
  Md5 out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(h_[i] >> (8 * k));
  return out;
}

}  // namespace audio
