// One decoder per codec, each over its library's callback interface so a
// Source (a file, a browser File, bytes in memory) feeds it; WAV is ours.
#include <FLAC/stream_decoder.h>
#include <mpg123.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "audio/audio.h"
#include "libpak/bytes.h"

namespace audio {
namespace {

// Size of an ID3v2 tag at the head (header, syncsafe size, footer), or 0.
std::size_t Id3Size(std::span<const unsigned char> h) {
  // The size is stored as four bytes of 7 bits each, so a byte with its top bit set means this is
  // no tag. Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, and with the 10-byte header the audio
  // starts at 267. The size field leaves out the header and the optional footer, hence the two
  // tens added.
  if (h.size() < 10 || std::memcmp(h.data(), "ID3", 3) != 0) return 0;
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
  std::size_t size = std::size_t(h[6]) << 21 | h[7] << 14 | h[8] << 7 | h[9];
  return 10 + size + ((h[5] & 0x10) ? 10 : 0);
}

bool Mp3FrameHeader(std::span<const unsigned char> h) {
  if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  unsigned version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
  unsigned bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

// Reads a Source in order, as a stream, with its own position: the
// libraries' read/seek/tell callbacks are this.
struct Cursor {
  // Held by reference, so the Source must outlive the decoder that reads through this.
  Source& source;
  uint64_t position = 0;
  std::size_t Read(void* buffer, std::size_t n) {
    std::size_t got = source.ReadAt(position, buffer, n);
    // Advances by what was really read, so after a short read the next one carries on at the right
    // byte.
    position += got;
    return got;
  }
  // A target before the start is refused and leaves the position alone. One past the end is
  // accepted, because the position is only used at the next Read.
  bool Seek(int64_t offset, int whence) {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(position) : int64_t(source.Size());
    int64_t to = base + offset;
    if (to < 0) return false;
    position = uint64_t(to);
    return true;
  }
};

// --- WAV: PCM 8 to 32 bits, IEEE float, WAVE_FORMAT_EXTENSIBLE.
class WavDecoder final : public Decoder {
 public:
  // Walks the chunk list from byte 12 until it meets the data chunk, skipping chunks it does not
  // know. Nothing behind the data chunk is looked at, and the samples themselves are left for
  // Read.
  explicit WavDecoder(Source& source) : source_(source) {
    unsigned char head[12];
    if (source.ReadAt(0, head, 12) != 12) throw Error("a WAV file shorter than its RIFF header");
    uint64_t at = 12;
    bool haveFormat = false;
    for (;;) {
      unsigned char chunk[8];
      if (source.ReadAt(at, chunk, 8) != 8) throw Error("a WAV file without a data chunk");
      uint64_t size = libpak::ReadU32LE(chunk + 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        unsigned char fmt[40] = {};
        // Reads at most the 40 bytes used here, however long the chunk says it is. n is what
        // arrived, and the checks on it below decide which fields may be used.
        std::size_t n = source.ReadAt(at + 8, fmt, std::min<uint64_t>(size, sizeof fmt));
        if (n < 16) throw Error("a WAV fmt chunk shorter than 16 bytes");
        uint32_t tag = libpak::ReadU16LE(fmt);
        info_.channels = libpak::ReadU16LE(fmt + 2);
        info_.rate = libpak::ReadU32LE(fmt + 4);
        blockAlign_ = libpak::ReadU16LE(fmt + 12);
        bits_ = libpak::ReadU16LE(fmt + 14);
        // The extensible form keeps the real format further in, so tag is replaced before it is
        // tested for PCM or float.
        if (tag == 0xFFFE) {
          if (n < 40) throw Error("a WAVE_FORMAT_EXTENSIBLE fmt chunk shorter than 40 bytes");
          tag = libpak::ReadU16LE(fmt + 24);  // the sub-format GUID's first two bytes
        }
        if (tag == 1) {
          float_ = false;
          if (bits_ < 8 || bits_ > 32 || bits_ % 8) throw Error("a PCM WAV of " + std::to_string(bits_) + " bits per sample");
        } else if (tag == 3) {
          float_ = true;
          if (bits_ != 32 && bits_ != 64) throw Error("a float WAV of " + std::to_string(bits_) + " bits per sample");
        } else {
          throw Error("a WAV file of format tag " + std::to_string(tag) + ", not PCM or float");
        }
        if (info_.channels == 0 || info_.rate == 0) throw Error("a WAV file with no channels or no sample rate");
        // Only whole-byte samples packed without gaps are accepted: 24-bit stereo must say 2 * 3 =
        // 6. With the checks before it this also makes blockAlign_ nonzero, which the divisions by
        // it here and in Read rely on.
        if (blockAlign_ != info_.channels * (bits_ / 8)) throw Error("a WAV file whose block size does not fit its samples");
        haveFormat = true;
      } else if (std::memcmp(chunk, "data", 4) == 0) {
        // Without a fmt chunk blockAlign_ would still be 0 when the frame count is divided by it.
        if (!haveFormat) throw Error("a WAV data chunk before its fmt chunk");
        dataStart_ = at + 8;
        // The stated size may reach past the end of the source, so the end is cut to what exists.
        uint64_t end = std::min(dataStart_ + size, source.Size());
        // Rounds down to whole frames: 1003 bytes at 4 bytes a frame make 250 frames, and the last
        // 3 bytes are dropped. The inner min keeps the unsigned subtraction from wrapping.
        info_.frames = (end - std::min(end, dataStart_)) / blockAlign_;
        break;
      }
      // Chunks are padded to an even length and the size does not count the pad byte: a 5-byte
      // chunk moves on by 8 + 5 + 1 = 14. The sum is 64-bit, so a size near 4 GiB does not wrap.
      at += 8 + size + (size & 1);
    }
    info_.codec = Codec::Wav;
    info_.bits = bits_;
  }

  std::size_t Read(float* out, std::size_t frames) override {
    // done_ never exceeds the frame count, so the subtraction cannot wrap; at the end it gives 0
    // and Read returns 0. The constructor has set info_.frames whenever it returns normally.
    frames = std::min<uint64_t>(frames, *info_.frames - done_);
    std::size_t total = 0;
    unsigned char buffer[8192];
    std::size_t perBlock = sizeof buffer / blockAlign_;
    while (total < frames) {
      std::size_t want = std::min(frames - total, perBlock);
      std::size_t got = source_.ReadAt(dataStart_ + (done_ + total) * blockAlign_, buffer, want * blockAlign_);
      std::size_t n = got / blockAlign_;
      Convert(buffer, n * info_.channels, out + total * info_.channels);
      total += n;
      // The source gave less than asked. Only whole frames were converted and will be counted in
      // done_, so a later Read starts at the first frame not yet delivered.
      if (n < want) break;
    }
    done_ += total;
    return total;
  }

 private:
  // Turns little-endian samples into floats, integers scaled to [-1, 1). Float samples are passed
  // on as they are, without clipping. The format checks in the constructor leave only the widths
  // handled here.
  void Convert(const unsigned char* p, std::size_t samples, float* out) const {
    unsigned bytes = bits_ / 8;
    for (std::size_t i = 0; i < samples; ++i, p += bytes) {
      if (float_) {
        if (bytes == 4) {
          uint32_t u = libpak::ReadU32LE(p);
          float f;
          std::memcpy(&f, &u, 4);
          out[i] = f;
        } else {
          uint64_t u = libpak::ReadU32LE(p) | uint64_t(libpak::ReadU32LE(p + 4)) << 32;
          double d;
          std::memcpy(&d, &u, 8);
          out[i] = float(d);
        }
      } else if (bytes == 1) {
        // 8-bit WAV is unsigned with silence at 128: 0 becomes -1, 128 becomes 0 and 255 becomes
        // 127/128.
        out[i] = (int(p[0]) - 128) / 128.0f;
      } else {
        uint32_t u = 0;
        // Packs the bytes against the top of the word, so the sample's sign bit lands in bit 31
        // and one divisor serves 16, 24 and 32 bits. The 16-bit value 0x4000 uses shifts 16 and
        // 24, becomes 0x40000000 and comes out as 0.5.
        for (unsigned b = 0; b < bytes; ++b) u |= uint32_t(p[b]) << (8 * (4 - bytes + b));
        out[i] = float(double(int32_t(u)) / 2147483648.0);
      }
    }
  }

  Source& source_;
  uint64_t dataStart_ = 0;
  // Frames already delivered, counted from dataStart_.
  uint64_t done_ = 0;
  unsigned blockAlign_ = 0, bits_ = 0;
  bool float_ = false;
};

// --- FLAC, native and in Ogg.
class FlacDecoder final : public Decoder {
 public:
  // Reads the metadata only: MetadataCb fills info_ while the constructor runs, and audio frames
  // wait for Read. A constructor that throws gets no destructor call, so each failure after the
  // decoder exists deletes it by hand.
  FlacDecoder(Source& source, bool ogg) : cursor_{source} {
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) throw Error("out of memory for the FLAC decoder");
    FLAC__stream_decoder_set_md5_checking(decoder_, false);
    // libFLAC hands over only STREAMINFO unless asked for more. Such settings are accepted only
    // before the init call.
    FLAC__stream_decoder_set_metadata_respond(decoder_, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    auto init = ogg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
    if (init(decoder_, ReadCb, SeekCb, TellCb, LengthCb, EofCb, WriteCb, MetadataCb, ErrorCb, this) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      FLAC__stream_decoder_delete(decoder_);
      throw Error("libFLAC could not start");
    }
    // haveInfo_ is needed besides the return value, as it tells that a STREAMINFO with a nonzero
    // rate and channel count really came. Read divides by that channel count.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || !haveInfo_) {
      FLAC__stream_decoder_delete(decoder_);
      throw Error(ogg ? "an Ogg FLAC stream without its STREAMINFO" : "a FLAC file without its STREAMINFO");
    }
    info_.codec = ogg ? Codec::OggFlac : Codec::Flac;
  }
  ~FlacDecoder() override { FLAC__stream_decoder_delete(decoder_); }

  // Serves frames out of pending_ and decodes the next block only when that is empty. A block is
  // usually larger than what is left of the request, so the rest stays for the next call.
  std::size_t Read(float* out, std::size_t frames) override {
    std::size_t total = 0;
    while (total < frames) {
      if (pending_.empty()) {
        if (ended_) break;
        // libFLAC reports lost sync or a bad checksum through ErrorCb and may still return true,
        // so failed_ has to be looked at too.
        if (!FLAC__stream_decoder_process_single(decoder_) || failed_)
          throw Error("a damaged FLAC stream");
        // Only noted here. The loop goes round again, so samples that came with this step are
        // handed out before ended_ is tested.
        if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
        taken_ = 0;
        continue;
      }
      // taken_ counts frames while pending_.size() counts samples, hence the division.
      std::size_t n = std::min(frames - total, pending_.size() / info_.channels - taken_);
      std::copy_n(pending_.begin() + taken_ * info_.channels, n * info_.channels, out + total * info_.channels);
      total += n;
      taken_ += n;
      if (taken_ * info_.channels == pending_.size()) pending_.clear();
    }
    return total;
  }

 private:
  static FlacDecoder* Self(void* p) { return static_cast<FlacDecoder*>(p); }
  static FLAC__StreamDecoderReadStatus ReadCb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* d) {
    // An exception must not travel through libFLAC's C code, so a failed read is turned into an
    // abort status, which Read then sees as a failed step.
    try {
      *bytes = Self(d)->cursor_.Read(buffer, *bytes);
    } catch (const Error&) {
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    return *bytes ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  static FLAC__StreamDecoderSeekStatus SeekCb(const FLAC__StreamDecoder*, FLAC__uint64 to, void* d) {
    Self(d)->cursor_.position = to;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus TellCb(const FLAC__StreamDecoder*, FLAC__uint64* at, void* d) {
    *at = Self(d)->cursor_.position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus LengthCb(const FLAC__StreamDecoder*, FLAC__uint64* size, void* d) {
    *size = Self(d)->cursor_.source.Size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool EofCb(const FLAC__StreamDecoder*, void* d) {
    return Self(d)->cursor_.position >= Self(d)->cursor_.source.Size();
  }
  static FLAC__StreamDecoderWriteStatus WriteCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const channel[], void* d) {
    FlacDecoder& self = *Self(d);
    unsigned channels = frame->header.channels, bits = frame->header.bits_per_sample;
    // info_.channels sets the layout of the caller's buffer, so a frame with another channel count
    // cannot be delivered. The range of bits keeps the shift below valid.
    if (channels != self.info_.channels || bits == 0 || bits > 32) {
      self.failed_ = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Full scale is 2^(bits-1): for 16 bits the scale is 1/32768, so -32768 becomes exactly -1.
    // The 64-bit one keeps the shift well inside its type at 32 bits.
    double scale = 1.0 / double(uint64_t(1) << (bits - 1));
    // Replaces the whole content, which is right because Read asks for a new block only once
    // pending_ is empty.
    self.pending_.resize(std::size_t(frame->header.blocksize) * channels);
    for (unsigned i = 0; i < frame->header.blocksize; ++i)
      for (unsigned c = 0; c < channels; ++c) self.pending_[i * channels + c] = float(channel[c][i] * scale);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void MetadataCb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* d) {
    FlacDecoder& self = *Self(d);
    if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
      const auto& vc = m->data.vorbis_comment;
      for (FLAC__uint32 i = 0; i < vc.num_comments; ++i)
        self.info_.comments.emplace_back(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length);
      return;
    }
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    self.info_.rate = m->data.stream_info.sample_rate;
    self.info_.channels = m->data.stream_info.channels;
    self.info_.bits = m->data.stream_info.bits_per_sample;
    // A total of 0 means unknown in FLAC, so frames stays unset instead of claiming an empty
    // stream.
    if (m->data.stream_info.total_samples) self.info_.frames = m->data.stream_info.total_samples;
    self.haveInfo_ = self.info_.rate && self.info_.channels;
  }
  static void ErrorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* d) { Self(d)->failed_ = true; }

  Cursor cursor_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  std::vector<float> pending_;
  // Frames of pending_ already handed out.
  std::size_t taken_ = 0;
  bool haveInfo_ = false, failed_ = false, ended_ = false;
};

// --- Ogg Vorbis.
class VorbisDecoder final : public Decoder {
 public:
  explicit VorbisDecoder(Source& source) : cursor_{source} {
    // The null entry is the close callback: the Source belongs to the caller and is not closed
    // here. The order of the fields differs from that of opusfile's struct below.
    ov_callbacks callbacks{ReadCb, SeekCb, nullptr, TellCb};
    // vorbisfile calls back into this object while it is still being constructed. That works
    // because the callbacks touch only cursor_, which is initialised before.
    if (ov_open_callbacks(this, &file_, nullptr, 0, callbacks) != 0) throw Error("not a readable Ogg Vorbis stream");
    vorbis_info* vi = ov_info(&file_, -1);
    info_.codec = Codec::Vorbis;
    info_.rate = uint32_t(vi->rate);
    info_.channels = uint32_t(vi->channels);
    if (vi->bitrate_nominal > 0) info_.nominalBitrate = uint32_t(vi->bitrate_nominal);
    ogg_int64_t total = ov_pcm_total(&file_, -1);
    // A negative total is an error code, for instance when the stream cannot be seeked; the length
    // then stays unset.
    if (total >= 0) info_.frames = uint64_t(total);
    if (vorbis_comment* vc = ov_comment(&file_, -1))
      for (int i = 0; i < vc->comments; ++i)
        info_.comments.emplace_back(vc->user_comments[i], std::size_t(vc->comment_lengths[i]));
  }
  ~VorbisDecoder() override { ov_clear(&file_); }

  std::size_t Read(float* out, std::size_t frames) override {
    std::size_t total = 0;
    while (total < frames) {
      float** pcm;
      int link;
      // The cap of 4096 frames keeps the count within int whatever the caller asks for. Fewer may
      // come back, so the loop goes on until the request is filled or the stream ends.
      long n = ov_read_float(&file_, &pcm, int(std::min<std::size_t>(frames - total, 4096)), &link);
      // A hole is a gap in the data, after which vorbisfile can go on; the call is repeated and
      // nothing is put in the gap's place.
      if (n == OV_HOLE) continue;
      if (n < 0) throw Error("a damaged Ogg Vorbis stream");
      if (n == 0) break;
      vorbis_info* vi = ov_info(&file_, link);
      // A chained file may change its format at each link, but info_ was given to the caller once.
      // This is checked before the copy, which indexes pcm by info_.channels.
      if (uint32_t(vi->channels) != info_.channels || uint32_t(vi->rate) != info_.rate)
        throw Error("a chained Ogg Vorbis stream whose links differ in rate or channels");
      for (long i = 0; i < n; ++i)
        for (uint32_t c = 0; c < info_.channels; ++c) out[(total + i) * info_.channels + c] = pcm[c][i];
      total += std::size_t(n);
    }
    return total;
  }

 private:
  static size_t ReadCb(void* buffer, size_t size, size_t count, void* d) {
    try {
      // Follows fread and returns items, not bytes; the guard avoids a division by zero.
      return static_cast<VorbisDecoder*>(d)->cursor_.Read(buffer, size * count) / (size ? size : 1);
    } catch (const Error&) {
      // fread returns 0 both at the end and on failure, and vorbisfile tells them apart by errno.
      // Without this a failed read would pass for the end of the stream.
      errno = EIO;
      return 0;
    }
  }
  static int SeekCb(void* d, ogg_int64_t offset, int whence) {
    return static_cast<VorbisDecoder*>(d)->cursor_.Seek(offset, whence) ? 0 : -1;
  }
  static long TellCb(void* d) { return long(static_cast<VorbisDecoder*>(d)->cursor_.position); }

  Cursor cursor_;
  OggVorbis_File file_{};
};

// --- Opus (always 48 kHz out).
class OpusDecoder final : public Decoder {
 public:
  explicit OpusDecoder(Source& source) : cursor_{source} {
    OpusFileCallbacks callbacks{ReadCb, SeekCb, TellCb, nullptr};
    int error = 0;
    file_ = op_open_callbacks(this, &callbacks, nullptr, 0, &error);
    if (!file_) throw Error("not a readable Ogg Opus stream");
    info_.codec = Codec::Opus;
    // opusfile decodes at 48 kHz whatever rate the encoder was fed, so the rate is fixed here and
    // Read compares only the channels of the links.
    info_.rate = 48000;
    info_.channels = uint32_t(op_channel_count(file_, -1));
    ogg_int64_t total = op_pcm_total(file_, -1);
    if (total >= 0) info_.frames = uint64_t(total);
    if (const OpusTags* tags = op_tags(file_, -1))
      for (int i = 0; i < tags->comments; ++i)
        info_.comments.emplace_back(tags->user_comments[i], std::size_t(tags->comment_lengths[i]));
  }
  ~OpusDecoder() override { op_free(file_); }

  std::size_t Read(float* out, std::size_t frames) override {
    std::size_t total = 0;
    while (total < frames) {
      int link;
      // op_read_float takes its room in single values but returns frames, so only the room is
      // multiplied by the channels. 5760 frames are 120 ms at 48 kHz, the longest an Opus packet
      // can be.
      std::size_t room = std::min<std::size_t>(frames - total, 5760) * info_.channels;
      int n = op_read_float(file_, out + total * info_.channels, int(room), &link);
      if (n == OP_HOLE) continue;
      if (n < 0) throw Error("a damaged Ogg Opus stream");
      if (n == 0) break;
      if (uint32_t(op_channel_count(file_, link)) != info_.channels)
        throw Error("a chained Ogg Opus stream whose links differ in channels");
      total += std::size_t(n);
    }
    return total;
  }

 private:
  static int ReadCb(void* d, unsigned char* buffer, int n) {
    try {
      return int(static_cast<OpusDecoder*>(d)->cursor_.Read(buffer, std::size_t(n)));
    } catch (const Error&) {
      // Negative means failure to opusfile, while 0 would mean the end of the stream.
      return -1;
    }
  }
  static int SeekCb(void* d, opus_int64 offset, int whence) {
    return static_cast<OpusDecoder*>(d)->cursor_.Seek(offset, whence) ? 0 : -1;
  }
  static opus_int64 TellCb(void* d) { return opus_int64(static_cast<OpusDecoder*>(d)->cursor_.position); }

  Cursor cursor_;
  OggOpusFile* file_ = nullptr;
};

// --- MP3, fed in order: mpg123's feed mode has no file offsets in its
// interface, so the same code works with 32-bit off_t (MinGW) and 64.
class Mp3Decoder final : public Decoder {
 public:
  // Sets up the output format, then decodes until mpg123 announces the stream's own. info_.frames
  // is left unset, so the length is known only after reading to the end.
  explicit Mp3Decoder(Source& source) : cursor_{source} {
    static const int initialised = mpg123_init();  // once: a no-op since 1.27, needed before
    (void)initialised;
    int error = 0;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_) throw Error("mpg123 could not start");
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0);
    // Without resampling the rate reported below is the one stored in the stream.
    mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    // Clears the list of output formats so that only 32-bit float at the rates below remains. Pull
    // reads mpg123's bytes as floats and depends on this.
    mpg123_format_none(handle_);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
      mpg123_format(handle_, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open_feed(handle_) != MPG123_OK) Fail("mpg123 could not open the stream");
    // Decode until the format is known, keeping what comes with it.
    for (;;) {
      int r;
      try {
        r = Pull();
      } catch (const Error& e) {
        // Pull throws without freeing the handle, and the destructor does not run for a
        // constructor that throws, so the error goes through Fail.
        Fail(e.what());
      }
      if (r == MPG123_NEW_FORMAT) break;
      if (r == MPG123_DONE || r == MPG123_NEED_MORE) Fail("no MPEG audio frame in the file");
    }
    long rate;
    int channels, encoding;
    mpg123_getformat(handle_, &rate, &channels, &encoding);
    info_.codec = Codec::Mp3;
    info_.rate = uint32_t(rate);
    info_.channels = uint32_t(channels);
    mpg123_frameinfo fi;
    // Mp3FrameHeader lets the other MPEG layers through, so they are refused here, where mpg123
    // has parsed a frame.
    if (mpg123_info(handle_, &fi) == MPG123_OK && fi.layer != 3) Fail("MPEG layer " + std::to_string(fi.layer) + " audio, not MP3");
  }
  ~Mp3Decoder() override { mpg123_delete(handle_); }

  std::size_t Read(float* out, std::size_t frames) override {
    std::size_t total = 0;
    while (total < frames) {
      // Buffered frames are used up before ended_ is looked at, so samples that arrive together
      // with the final status are not lost.
      std::size_t have = pending_.size() / info_.channels - taken_;
      if (have) {
        std::size_t n = std::min(frames - total, have);
        std::copy_n(pending_.begin() + taken_ * info_.channels, n * info_.channels, out + total * info_.channels);
        total += n;
        taken_ += n;
        continue;
      }
      if (ended_) break;
      int r = Pull();
      // The constructor has consumed the first announcement, so another one means that rate or
      // channels no longer match info_.
      if (r == MPG123_NEW_FORMAT) throw Error("an MP3 stream that changes its format midway");
      if (r == MPG123_DONE || (r == MPG123_NEED_MORE && fedAll_)) ended_ = true;
    }
    return total;
  }

 private:
  // For the constructor only, where the destructor will not free the handle.
  [[noreturn]] void Fail(const std::string& why) {
    mpg123_delete(handle_);
    handle_ = nullptr;
    throw Error(why);
  }

  // One step of decoding into pending_ (emptied first), feeding more input
  // when mpg123 asks for it. Returns mpg123's status.
  int Pull() {
    // Drops what is buffered, so Read calls this only when all of it has been handed out.
    pending_.clear();
    taken_ = 0;
    for (;;) {
      unsigned char buffer[16384];
      std::size_t done = 0;
      int r = mpg123_read(handle_, buffer, sizeof buffer, &done);
      const float* samples = reinterpret_cast<const float*>(buffer);
      pending_.insert(pending_.end(), samples, samples + done / sizeof(float));
      // mpg123 may ask for input and deliver samples in the same call. With samples in hand it
      // returns MPG123_OK after feeding, so that status means there is something in pending_.
      if (r == MPG123_NEED_MORE && !fedAll_) {
        std::size_t got = cursor_.Read(input_, sizeof input_);
        if (got == 0) {
          // Remembers the end of input, so the next request for more is passed to the caller
          // instead of reading the source again.
          fedAll_ = true;
          return done ? MPG123_OK : MPG123_NEED_MORE;
        }
        if (mpg123_feed(handle_, input_, got) != MPG123_OK) throw Error("mpg123 refused the input");
        if (done) return MPG123_OK;
        continue;
      }
      if (r == MPG123_ERR) throw Error(std::string("a damaged MP3 stream: ") + mpg123_strerror(handle_));
      // Success without output is no result for the caller, so it tries again.
      if (r == MPG123_OK && done == 0) continue;
      return r;
    }
  }

  Cursor cursor_;
  mpg123_handle* handle_ = nullptr;
  unsigned char input_[16384];
  std::vector<float> pending_;
  std::size_t taken_ = 0;
  // fedAll_ says the source is used up, ended_ that mpg123 has nothing more to give; the second
  // can come some calls after the first.
  bool fedAll_ = false, ended_ = false;
};

}  // namespace

std::string_view CodecName(Codec c) {
  switch (c) {
    case Codec::Wav: return "WAV";
    case Codec::Flac: return "FLAC";
    case Codec::OggFlac: return "Ogg FLAC";
    case Codec::Vorbis: return "Vorbis";
    case Codec::Opus: return "Opus";
    case Codec::Mp3: return "MP3";
  }
  return "?";
}

// Looks only at the bytes given, and a signature that is cut off does not match. Fixed signatures
// come first and the bare MPEG sync last, as it is the weakest evidence.
std::optional<Codec> Sniff(std::span<const unsigned char> head) {
  auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  if (at(0, "RIFF") && at(8, "WAVE")) return Codec::Wav;
  if (at(0, "fLaC")) return Codec::Flac;
  if (at(0, "OggS") && head.size() >= 27) {
    // Byte 26 is the number of segments, with one table byte for each. A first page with one
    // segment has its packet at 27 + 1 = 28, and that packet names the codec.
    std::size_t body = 27 + std::size_t(head[26]);  // after the segment table
    // The literal is split because F is a hex digit and would otherwise be read as part of the \x
    // escape.
    if (at(body, "\x7f" "FLAC")) return Codec::OggFlac;
    if (at(body, "\x01vorbis")) return Codec::Vorbis;
    if (at(body, "OpusHead")) return Codec::Opus;
    return std::nullopt;
  }
  if (std::size_t id3 = Id3Size(head)) {
    // A tag as long as the head or longer, as with an embedded picture, hides the audio, so MP3 is
    // assumed as the usual case.
    if (id3 >= head.size()) return Codec::Mp3;  // what follows is not in the head
    auto rest = head.subspan(id3);
    if (rest.size() >= 4 && std::memcmp(rest.data(), "fLaC", 4) == 0) return Codec::Flac;
    if (Mp3FrameHeader(rest)) return Codec::Mp3;
    return std::nullopt;
  }
  if (Mp3FrameHeader(head)) return Codec::Mp3;
  return std::nullopt;
}

std::size_t MemorySource::ReadAt(uint64_t offset, void* buffer, std::size_t n) {
  // Tested first so that the subtraction below cannot wrap; reading at or past the end gives 0
  // bytes.
  if (offset >= bytes_.size()) return 0;
  n = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

// The decoder keeps a reference to source, which must therefore outlive it. Opening can still fail
// after a match, since Sniff sees only the head while the constructors parse the stream.
std::unique_ptr<Decoder> OpenDecoder(Source& source) {
  unsigned char head[kSniffSize];
  std::size_t n = source.ReadAt(0, head, sizeof head);
  std::optional<Codec> codec = Sniff({head, n});
  if (!codec) throw Error("neither WAV, FLAC, Ogg Vorbis, Opus nor MP3");
  switch (*codec) {
    case Codec::Wav: return std::make_unique<WavDecoder>(source);
    case Codec::Flac: return std::make_unique<FlacDecoder>(source, false);
    case Codec::OggFlac: return std::make_unique<FlacDecoder>(source, true);
    case Codec::Vorbis: return std::make_unique<VorbisDecoder>(source);
    case Codec::Opus: return std::make_unique<OpusDecoder>(source);
    case Codec::Mp3: return std::make_unique<Mp3Decoder>(source);
  }
  throw Error("unknown codec");
}

// Starts wherever the decoder stands and stops at the first Read that returns 0. The whole result
// is held in memory as interleaved floats.
Pcm DecodeAll(Decoder& decoder) {
  Pcm pcm;
  pcm.rate = decoder.Info().rate;
  pcm.channels = decoder.Info().channels;
  std::vector<float> block(4096 * std::size_t(pcm.channels));
  while (std::size_t n = decoder.Read(block.data(), 4096))
    pcm.samples.insert(pcm.samples.end(), block.begin(), block.begin() + n * pcm.channels);
  return pcm;
}

}  // namespace audio
