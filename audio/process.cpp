// Resampling (libsoxr), Vorbis encoding (libvorbisenc) and loudness
// (libebur128).
#include <ebur128.h>
#include <soxr.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>

#include "audio/audio.h"

namespace audio {

// --- Resampler
struct Resampler::State {
  soxr_t soxr = nullptr;
  uint32_t channels = 0;
  double ratio = 1;
  // Freed here rather than in ~Resampler, so a constructor that throws after soxr_create still
  // releases the handle: state_ is complete by then, and its destructor runs.
  ~State() { soxr_delete(soxr); }
};

Resampler::Resampler(double fromRate, double toRate, uint32_t channels) : state_(std::make_unique<State>()) {
  // Zeros have to stop here: the ratio below divides by fromRate, and Process divides by the
  // channel count.
  if (fromRate <= 0 || toRate <= 0 || channels == 0) throw Error("a resampler needs rates and channels");
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the same result everywhere, and the page has none to give.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  state_->soxr = soxr_create(fromRate, toRate, channels, &error, &io, &quality, &runtime);
  if (error) throw Error(std::string("libsoxr: ") + error);
  state_->channels = channels;
  state_->ratio = toRate / fromRate;
}

Resampler::~Resampler() = default;

// Feeds the input until soxr has taken all of it, appending to `out`. Each pass grows `out` by an
// estimate of the output plus 1024 spare frames, then trims it to what was made: 4096 frames from
// 44100 to 48000 Hz get room for 4458 + 1024 = 5482. Output soxr still holds back when the input
// is used up comes with a later call or the flush.
static void Run(soxr_t soxr, const float* in, std::size_t frames, uint32_t channels, double ratio, std::vector<float>& out) {
  for (;;) {
    std::size_t room = std::size_t(double(frames) * ratio) + 1024;
    std::size_t start = out.size();
    out.resize(start + room * channels);
    std::size_t used = 0, made = 0;
    soxr_error_t error = soxr_process(soxr, in, frames, &used, out.data() + start, room, &made);
    out.resize(start + made * channels);
    if (error) throw Error(std::string("libsoxr: ") + error);
    // A null `in` marks the flush. It has no input to count down, so a completely filled buffer is
    // the sign that more may be waiting, and the loop goes round again.
    if (in) {
      in += used * channels;
      frames -= used;
      if (frames == 0) return;
    } else if (made < room) {
      return;  // flushed: it gave less than there was room for
    }
  }
}

void Resampler::Process(std::span<const float> in, std::vector<float>& out) {
  // An empty span may have a null data pointer, which Run would take for the end of the stream.
  if (in.empty()) return;
  Run(state_->soxr, in.data(), in.size() / state_->channels, state_->channels, state_->ratio, out);
}

void Resampler::Flush(std::vector<float>& out) { Run(state_->soxr, nullptr, 0, state_->channels, state_->ratio, out); }

// --- VorbisEncoder
struct VorbisEncoder::State {
  // The libvorbis structs keep pointers to one another (dsp to info, block to dsp), so they must
  // not move once initialised; the State on the heap keeps their addresses fixed.
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  ogg_stream_state stream;
  uint32_t channels = 0;
  bool finished = false;
  std::vector<unsigned char> bytes;

  // The page points into the stream's own buffers, which later calls on the stream reuse, so its
  // bytes are copied at once.
  void Take(const ogg_page& page) {
    bytes.insert(bytes.end(), page.header, page.header + page.header_len);
    bytes.insert(bytes.end(), page.body, page.body + page.body_len);
  }
  // Moves everything libvorbis can encode so far into `bytes`: blocks to packets through the
  // bitrate manager, packets into the Ogg stream, and full pages out. A partly filled page stays
  // in the stream until later packets fill it or Finish flushes it.
  void Drain() {
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
        ogg_stream_packetin(&stream, &packet);
        ogg_page page;
        while (ogg_stream_pageout(&stream, &page)) Take(page);
      }
    }
  }
};

VorbisEncoder::VorbisEncoder(uint32_t rate, uint32_t channels, float quality, uint32_t serial,
                             const std::vector<std::string>& tags)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  vorbis_info_init(&s.info);
  // libvorbisenc takes quality as -0.1 to 1.0, so 5 here becomes 0.5. The info is cleared by hand
  // on failure because the destructor does not run for a constructor that throws.
  if (channels == 0 || quality < -1 || quality > 10 ||
      vorbis_encode_init_vbr(&s.info, long(channels), long(rate), quality / 10.0f) != 0) {
    vorbis_info_clear(&s.info);
    throw Error("libvorbisenc has no mode for " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                " channels at quality " + std::to_string(quality));
  }
  s.channels = channels;
  vorbis_comment_init(&s.comment);
  for (const std::string& c : tags) vorbis_comment_add(&s.comment, c.c_str());
  vorbis_analysis_init(&s.dsp, &s.info);
  vorbis_block_init(&s.dsp, &s.block);
  ogg_stream_init(&s.stream, int(serial));
  ogg_packet id, comments, codebooks;
  vorbis_analysis_headerout(&s.dsp, &s.comment, &id, &comments, &codebooks);
  // Vorbis requires the three headers in this order, ahead of any audio packet.
  ogg_stream_packetin(&s.stream, &id);
  ogg_stream_packetin(&s.stream, &comments);
  ogg_stream_packetin(&s.stream, &codebooks);
  // The audio starts on a page of its own, as every Vorbis file does.
  ogg_page page;
  while (ogg_stream_flush(&s.stream, &page)) s.Take(page);
}

VorbisEncoder::~VorbisEncoder() {
  State& s = *state_;
  // Torn down in the reverse of the order of setup, since the block and dsp still refer to what
  // was initialised before them.
  ogg_stream_clear(&s.stream);
  vorbis_block_clear(&s.block);
  vorbis_dsp_clear(&s.dsp);
  vorbis_comment_clear(&s.comment);
  vorbis_info_clear(&s.info);
}

void VorbisEncoder::Write(const float* interleaved, std::size_t frames) {
  State& s = *state_;
  if (s.finished) throw Error("Vorbis encoder written after its end");
  while (frames) {
    int n = int(std::min<std::size_t>(frames, 1024));
    // libvorbis wants one array per channel, so the samples are taken out of their interleaving
    // here. The buffer is asked for anew for each chunk, as the library may move it when it grows.
    float** buffer = vorbis_analysis_buffer(&s.dsp, n);
    for (int i = 0; i < n; ++i)
      for (uint32_t c = 0; c < s.channels; ++c) buffer[c][i] = interleaved[std::size_t(i) * s.channels + c];
    vorbis_analysis_wrote(&s.dsp, n);
    s.Drain();
    interleaved += std::size_t(n) * s.channels;
    frames -= std::size_t(n);
  }
}

void VorbisEncoder::Finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  // A count of 0 tells libvorbis the stream has ended, so Drain then gets the last blocks too.
  // Write cannot send it by accident, as its loop does not run for 0 frames.
  vorbis_analysis_wrote(&s.dsp, 0);
  s.Drain();
  ogg_page page;
  while (ogg_stream_flush(&s.stream, &page)) s.Take(page);
}

std::vector<unsigned char> VorbisEncoder::TakeBytes() {
  std::vector<unsigned char> out;
  // The swap hands over the bytes without copying and leaves the encoder's buffer empty, so no
  // byte is given twice.
  out.swap(state_->bytes);
  return out;
}

// --- LoudnessMeter
struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;
  uint32_t channels = 0;
  bool truePeak = true;
};

LoudnessMeter::LoudnessMeter(uint32_t rate, uint32_t channels, bool truePeak) : state_(std::make_unique<State>()) {
  state_->truePeak = truePeak;
  // True peak needs oversampling, so that mode is requested only if wanted; the flag kept in State
  // must match it, as TruePeakDbtp relies on it.
  state_->meter = ebur128_init(channels, rate, EBUR128_MODE_I | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0));
  if (!state_->meter) throw Error("libebur128 cannot measure " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
  state_->channels = channels;
}

LoudnessMeter::~LoudnessMeter() { ebur128_destroy(&state_->meter); }

void LoudnessMeter::Add(const float* interleaved, std::size_t frames) {
  if (ebur128_add_frames_float(state_->meter, interleaved, frames) != EBUR128_SUCCESS) throw Error("libebur128 failed");
}

double LoudnessMeter::IntegratedLufs() const {
  double lufs;
  // Silence is no failure: the result is then -HUGE_VAL.
  if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) throw Error("libebur128 failed");
  return lufs;
}

double LoudnessMeter::TruePeakDbtp() const {
  if (!state_->truePeak) return NAN;
  double peak = 0;
  for (uint32_t c = 0; c < state_->channels; ++c) {
    double p;
    if (ebur128_true_peak(state_->meter, c, &p) != EBUR128_SUCCESS) throw Error("libebur128 failed");
    peak = std::max(peak, p);
  }
  // The loudest channel decides. A peak of 1.0 gives 0 dBTP, 0.5 about -6.02, and silence minus
  // infinity.
  return 20 * std::log10(peak);
}

}  // namespace audio
