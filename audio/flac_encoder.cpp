// FLAC encoding by libFLAC's stream encoder.
#include "audio/flac_encoder.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>

#include "audio/audio.h"

namespace audio {

namespace {

// STREAMINFO's MD5 in the file: "fLaC", the block header, then 18 bytes of
// the block before the signature.
constexpr std::size_t kMd5At = 4 + 4 + 18;

}  // namespace

struct FlacEncoder::State {
  FLAC__StreamEncoder* encoder = nullptr;
  std::vector<FLAC__StreamMetadata*> blocks;
  std::vector<unsigned char> bytes;
  uint64_t emitted = 0;  // bytes made before `bytes`
  uint64_t frames = 0, written = 0;
  std::optional<Md5> md5;
  Md5 signature{};
  bool failed = false, finished = false;

  ~State() {
    if (encoder) FLAC__stream_encoder_delete(encoder);
    for (FLAC__StreamMetadata* b : blocks) FLAC__metadata_object_delete(b);
  }

  static FLAC__StreamEncoderWriteStatus WriteCb(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                                uint32_t, uint32_t, void* d) {
    auto* s = static_cast<State*>(d);
    const uint64_t at = s->emitted + s->bytes.size();
    s->bytes.insert(s->bytes.end(), buffer, buffer + n);
    // The signature given replaces the zeros libFLAC writes at the start.
    if (s->md5)
      for (std::size_t i = 0; i < 16; ++i)
        if (kMd5At + i >= at && kMd5At + i < at + n) s->bytes[s->bytes.size() - n + (kMd5At + i - at)] = (*s->md5)[i];
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static void MetadataCb(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* m, void* d) {
    auto* s = static_cast<State*>(d);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) std::memcpy(s->signature.data(), m->data.stream_info.md5sum, 16);
  }
};

FlacEncoder::FlacEncoder(const FlacSettings& o) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (o.channels == 0 || o.channels > 8 || o.rate == 0 || (o.bits != 16 && o.bits != 24))
    throw Error("FLAC takes 1 to 8 channels of 16 or 24 bits");
  s.frames = o.frames;
  s.md5 = o.md5;
  s.encoder = FLAC__stream_encoder_new();
  if (!s.encoder) throw Error("out of memory for the FLAC encoder");
  bool ok = FLAC__stream_encoder_set_compression_level(s.encoder, o.level) &&
            FLAC__stream_encoder_set_verify(s.encoder, o.verify) &&
            FLAC__stream_encoder_set_channels(s.encoder, o.channels) &&
            FLAC__stream_encoder_set_bits_per_sample(s.encoder, o.bits) &&
            FLAC__stream_encoder_set_sample_rate(s.encoder, o.rate) &&
            FLAC__stream_encoder_set_total_samples_estimate(s.encoder, o.frames);
  // The comments (libFLAC puts its own vendor string in), the picture, padding.
  FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (!comments) throw Error("out of memory for the FLAC tags");
  s.blocks.push_back(comments);
  for (const std::string& c : o.comments) {
    FLAC__StreamMetadata_VorbisComment_Entry e;
    e.length = static_cast<FLAC__uint32>(c.size());
    e.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(c.data()));
    ok = ok && FLAC__metadata_object_vorbiscomment_append_comment(comments, e, true);
  }
  if (o.picture) {
    FLAC__StreamMetadata* p = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
    if (!p) throw Error("out of memory for the FLAC picture");
    s.blocks.push_back(p);
    p->data.picture.type = static_cast<FLAC__StreamMetadata_Picture_Type>(o.picture->type);
    p->data.picture.width = o.picture->width;
    p->data.picture.height = o.picture->height;
    p->data.picture.depth = o.picture->depth;
    p->data.picture.colors = 0;
    std::string mime = o.picture->mime;
    FLAC__byte none[1] = {0};
    std::vector<unsigned char> data = o.picture->data;
    ok = ok && FLAC__metadata_object_picture_set_mime_type(p, mime.data(), true) &&
         FLAC__metadata_object_picture_set_description(p, none, true) &&
         FLAC__metadata_object_picture_set_data(p, data.data(), static_cast<FLAC__uint32>(data.size()), true);
  }
  if (o.padding != 0) {
    FLAC__StreamMetadata* pad = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    if (!pad) throw Error("out of memory for the FLAC padding");
    pad->length = o.padding;
    s.blocks.push_back(pad);
  }
  ok = ok && FLAC__stream_encoder_set_metadata(s.encoder, s.blocks.data(), static_cast<uint32_t>(s.blocks.size()));
  if (!ok) throw Error("libFLAC refused the encoder's settings");
  if (FLAC__stream_encoder_init_stream(s.encoder, State::WriteCb, nullptr, nullptr, State::MetadataCb, &s) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    throw Error(std::string("libFLAC could not start: ") +
                FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
}

FlacEncoder::~FlacEncoder() = default;

void FlacEncoder::Write(const int32_t* interleaved, std::size_t frames) {
  State& s = *state_;
  if (s.finished) throw Error("FLAC samples after the end");
  if (frames == 0) return;
  static_assert(sizeof(FLAC__int32) == sizeof(int32_t));
  if (!FLAC__stream_encoder_process_interleaved(s.encoder, reinterpret_cast<const FLAC__int32*>(interleaved),
                                                static_cast<uint32_t>(frames)))
    throw Error(std::string("libFLAC: ") + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
  s.written += frames;
}

void FlacEncoder::Finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  if (!FLAC__stream_encoder_finish(s.encoder))
    throw Error(std::string("libFLAC: ") + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s.encoder)]);
  if (s.frames != 0 && s.written != s.frames)
    throw Error("the FLAC stream has " + std::to_string(s.written) + " samples, not the " + std::to_string(s.frames) +
                " its header says");
}

std::vector<unsigned char> FlacEncoder::TakeBytes() {
  State& s = *state_;
  std::vector<unsigned char> out;
  out.swap(s.bytes);
  s.emitted += out.size();
  return out;
}

Md5 FlacEncoder::Signature() const { return state_->signature; }

FlacSignature::FlacSignature(uint32_t rate, uint32_t channels, unsigned bits) {
  FlacSettings o;
  o.rate = rate;
  o.channels = channels;
  o.bits = bits;
  o.level = 0;
  o.verify = false;
  o.padding = 0;
  encoder_ = std::make_unique<FlacEncoder>(o);
}

FlacSignature::~FlacSignature() = default;

void FlacSignature::Write(const int32_t* interleaved, std::size_t frames) {
  encoder_->Write(interleaved, frames);
  encoder_->TakeBytes();
}

Md5 FlacSignature::Finish() {
  encoder_->Finish();
  return encoder_->Signature();
}

}  // namespace audio
