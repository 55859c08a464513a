// One track of a soundtrack album: measured, rendered, written.
#include "audio/album_track.h"

#include <FLAC/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "audio/dither.h"
#include "libpak/bytes.h"
#include "libpak/pieces.h"

namespace audio {

namespace {

// Frames rendered at a time.
constexpr std::size_t kBlock = 4096;

// IsGainKey compares these exactly, case included. GainTagKeys hands out the same four with empty
// values, so a head sized before the loudness is known and one filled in afterwards count the same
// room.
constexpr const char* kGainKeys[] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                                     "REPLAYGAIN_ALBUM_PEAK"};

// Full scale of a signed sample: 32768 for 16 bits, 8388608 for 24.
double Scale(unsigned bits) { return std::ldexp(1.0, static_cast<int>(bits) - 1); }

bool Rendered(const TrackOptions& o) { return o.format != TrackFormat::Native; }

void Check(const Cancel& cancelled) {
  // An empty `cancelled` is the default argument of the passes, and calling an empty std::function
  // throws, hence the first test.
  if (cancelled && cancelled()) throw Cancelled();
}

// Probe, loop and layout: what a track will be before it is decoded.
TrackMeasure LayOutTrack(Source& source, const TrackOptions& o) {
  TrackMeasure m;
  const InputInfo info = Probe(source);
  m.rate = info.stream.rate;
  m.channels = info.stream.channels;
  m.comments = info.stream.comments;
  std::optional<uint64_t> frames = info.stream.frames;
  std::optional<Loop> loop;
  if (Rendered(o) && info.loop) loop = info.loop->loop;
  // LayOut gets a length whenever there is a loop: if the header gives none, the frames are
  // counted through a separate decoder that is gone at the end of this statement.
  if (loop && !frames) frames = CountFrames(*OpenDecoder(source));
  m.layout = LayOut(frames, loop, m.rate, o.render);
  m.warning = m.layout.warning;
  if (Rendered(o) && !info.loop) {
    // Loop tags that give no loop (a length of 0, an end before the start,
    // no number): the track is played once, and the user hears why.
    std::string tagged;
    for (const std::string& c : m.comments) {
      std::string key = c.substr(0, c.find('='));
      for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // After the LOOP prefix the key may hold just the letters of START, END and LENGTH and the
      // underscore: LOOPSTART and LOOP_END pass, LOOPCOUNT fails at its C. With LOOPSTART=100 and
      // LOOPLENGTH=0 the warning lists both.
      if (key.rfind("LOOP", 0) == 0 && key.find_first_not_of("LOOPSTARTENDLGH_") == std::string::npos)
        tagged += (tagged.empty() ? "" : ", ") + c;
    }
    if (!tagged.empty()) m.warning = "its loop tags (" + tagged + ") give no loop to play; rendered once, as it is";
  }
  return m;
}

// The function keeps a reference, so `source` must outlive the Renderer that holds it.
Renderer::Open Opener(Source& source) {
  return [&source] { return OpenDecoder(source); };
}

// The meter hears the samples as they will be written.
void MeterQuantized(GainMeter& meter, const int32_t* pcm, std::size_t frames, uint32_t channels, unsigned bits,
                    std::vector<float>& scratch) {
  // At 16 bits 16384 becomes 0.5 and -32768 becomes -1. `scratch` must already hold frames ×
  // channels floats and is overwritten.
  const double scale = 1.0 / Scale(bits);
  for (std::size_t i = 0; i < frames * channels; ++i) scratch[i] = static_cast<float>(pcm[i] * scale);
  meter.Add(scratch.data(), frames);
}

// Without a meter `measured` stays false, which is what makes AlbumGain and TrackGainTags pass the
// track over.
void Finish(TrackMeasure& m) {
  if (!m.meter) return;
  m.gain = {m.meter->Lufs(), m.meter->Peak()};
  m.measured = true;
}

bool IsGainKey(std::string_view key) {
  return std::any_of(std::begin(kGainKeys), std::end(kGainKeys), [&](const char* k) { return key == k; });
}

// The comments a FLAC file carries: the cover in a PICTURE block, not among them.
std::vector<std::string> FlacComments(const std::vector<std::string>& sourceComments, const libpak::TrackTags& tags) {
  libpak::TrackTags t = tags;
  t.cover = nullptr;
  return libpak::TaggedComments(sourceComments, t);
}

// A metadata block's header: last flag, type, 24-bit length.
void BlockHeader(std::vector<unsigned char>& out, bool last, unsigned type, std::size_t length) {
  // The length must stay below 2^24, or its bits would run into the type. A last padding block of
  // 4096 bytes gives 81 00 10 00.
  libpak::AppendU32BE(out, (last ? 0x80000000u : 0) | uint32_t{type} << 24 | static_cast<uint32_t>(length));
}

// VORBIS_COMMENT's body; `room` counts each ReplayGain value as at least
// kGainRoom characters (its size only).
std::size_t CommentsSize(const std::vector<std::string>& comments, bool room) {
  // Vendor length, vendor and comment count; then a 4-byte length before each comment. FLAC has no
  // framing bit after them, unlike Ogg Vorbis.
  std::size_t n = 4 + std::strlen(FLAC__VENDOR_STRING) + 4;
  for (const std::string& c : comments) {
    std::size_t size = c.size();
    const std::size_t eq = c.find('=');
    // "REPLAYGAIN_TRACK_PEAK=" has its '=' at 21, so an empty value counts as 21 + 1 + 16 = 38
    // characters, and so does an 8-character one.
    if (room && eq != std::string::npos && IsGainKey(std::string_view(c).substr(0, eq)))
      size = eq + 1 + std::max(c.size() - eq - 1, kGainRoom);
    n += 4 + size;
  }
  return n;
}

constexpr unsigned kStreamInfo = 0, kPadding = 1, kVorbisComment = 4, kPicture = 6;
// 2 + 2 for the block sizes, 3 + 3 for the frame sizes, 8 for the packed format and length, 16 for
// the MD5.
constexpr std::size_t kStreamInfoSize = 34;

// FlacHead runs this first, and WriteTrack builds the head before its first write, so there a
// cover that is too large fails with nothing in the sink.
void CheckPicture(const libpak::TrackTags& tags) {
  if (tags.cover && !FitsFlacPicture(*tags.cover))
    throw Error("the cover is too large for FLAC, whose picture block holds less than 16 MiB");
}

// Shared by WriteTrack and EncodeFlacTrack, so that both ways of writing encode with the same
// settings.
FlacSettings EncoderSettings(const TrackMeasure& m, const TrackOptions& o) {
  FlacSettings s;
  s.rate = m.rate;
  s.channels = m.channels;
  s.bits = o.bits;
  return s;
}

// Plays the track block by block: a native one as decoded, into the meter;
// a rendered one dithered as it will be written, each block to `use`
// (false: stop) and then the meter. The frames played.
uint64_t Play(Renderer& renderer, const TrackOptions& o, GainMeter* meter, const Cancel& cancelled,
              const std::function<bool(const int32_t* pcm, std::size_t frames)>& use) {
  const uint32_t channels = renderer.Channels();
  // A new dither from the same seed for each pass: the samples measured and signed are then the
  // ones written later.
  TpdfDither dither(o.bits, o.seed);
  std::vector<float> block(kBlock * channels);
  std::vector<int32_t> pcm(block.size());
  uint64_t made = 0;
  while (const std::size_t got = renderer.Read(block.data(), kBlock)) {
    Check(cancelled);
    // Counted before `use` can stop the loop, so a refused block still shows in the result;
    // WriteTrack relies on that to notice a track that runs too long.
    made += got;
    if (!Rendered(o)) {
      if (meter) meter->Add(block.data(), got);
      continue;
    }
    dither.Quantize(block.data(), got * channels, pcm.data());
    if (use && !use(pcm.data(), got)) break;
    // `block` doubles as the meter's scratch space. That is possible because Quantize has already
    // taken its samples into `pcm`; metering before it would destroy them.
    if (meter) MeterQuantized(*meter, pcm.data(), got, channels, o.bits, block);
  }
  return made;
}

}  // namespace

uint64_t TrackSeed(uint32_t entryIndex, uint64_t entrySize) {
  // The + 1 keeps entry 0 from multiplying to 0, which would leave its seed as the bare size.
  return (uint64_t{entryIndex} + 1) * 0x9E3779B97F4A7C15ull ^ entrySize;
}

bool FitsFlacPicture(const libpak::Picture& p) {
  // A FLAC metadata block's length has 24 bits.
  return p.data.size() + p.mime.size() + 32 <= 0xFFFFFF;
}

std::vector<std::string> GainTagKeys() {
  std::vector<std::string> keys;
  for (const char* k : kGainKeys) keys.push_back(std::string(k) + "=");
  return keys;
}

TrackMeasure MeasureTrack(Source& source, const TrackOptions& o, const Cancel& cancelled) {
  TrackMeasure m = LayOutTrack(source, o);
  // A native track without ReplayGain needs no decoding pass, so its layout is the whole answer.
  if (!Rendered(o) && !o.replayGain) return m;
  Renderer renderer(Opener(source), m.layout);
  // The meter stays in the result after the pass, because AlbumGain needs the meters themselves
  // and not just their readings.
  if (o.replayGain) m.meter.emplace(m.rate, m.channels);
  std::optional<FlacSignature> signature;
  if (o.format == TrackFormat::Flac) signature.emplace(m.channels, o.bits);
  GainMeter* meter = m.meter ? &*m.meter : nullptr;
  const uint64_t made = Play(renderer, o, meter, cancelled, [&](const int32_t* pcm, std::size_t n) {
    if (signature) signature->Write(pcm, n);
    return true;
  });
  if (Rendered(o)) m.layout.frames = made;  // as decoded, which the files' headers say
  if (signature) m.md5 = signature->Finish();
  Finish(m);
  return m;
}

// The peak is the highest of the tracks', but the loudness comes from the meters taken together,
// not from an average of track values. The measures pointed to must stay alive during the call.
std::optional<Gain> AlbumGain(const std::vector<const TrackMeasure*>& tracks) {
  std::vector<const GainMeter*> meters;
  Gain album;
  for (const TrackMeasure* t : tracks)
    if (t->measured && t->meter) {
      meters.push_back(&*t->meter);
      album.peak = std::max(album.peak, t->gain.peak);
    }
  if (meters.empty()) return std::nullopt;
  album.lufs = GainMeter::AlbumLufs(meters);
  return album;
}

std::vector<std::string> TrackGainTags(const TrackMeasure& track, const std::optional<Gain>& album) {
  if (!album || !track.measured) return {};
  return ReplayGainComments(track.gain, *album);
}

std::size_t FlacHeadSize(const std::vector<std::string>& sourceComments, const libpak::TrackTags& tags) {
  // The marker, STREAMINFO with its header, then the comments with theirs, the gain values counted
  // at their full room. Without a cover this and the padding below come to 4146 bytes plus the
  // comments' body.
  std::size_t n = 4 + 4 + kStreamInfoSize + 4 + CommentsSize(FlacComments(sourceComments, tags), true);
  if (tags.cover) n += 4 + libpak::PictureBlock(*tags.cover).size();
  return n + 4 + kFlacPadding;
}

std::vector<unsigned char> FlacHead(const TrackMeasure& m, const TrackOptions& o, const libpak::TrackTags& tags) {
  CheckPicture(tags);
  const std::vector<std::string> comments = FlacComments(m.comments, tags);
  const std::size_t size = FlacHeadSize(m.comments, tags);
  std::vector<unsigned char> h;
  h.reserve(size);
  libpak::AppendText(h, "fLaC");
  // STREAMINFO as libFLAC begins it: one block size, the frame sizes not
  // known (0), then the length and the samples' MD5.
  BlockHeader(h, false, kStreamInfo, kStreamInfoSize);
  const uint64_t frames = m.layout.frames.value_or(0);
  // Appends the low `bytes` bytes, highest first: be(0x1234, 2) gives 12 34.
  const auto be = [&h](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  be(kFlacBlocksize, 2);
  be(kFlacBlocksize, 2);
  be(0, 3);
  be(0, 3);
  // 20 bits of rate, 3 of channels less one, 5 of bits less one, 36 of length. 44100 Hz, stereo,
  // 16 bits begins 0A C4 42 F0 for a short track. The mask keeps a longer length out of the bit
  // depth.
  be(uint64_t{m.rate} << 44 | uint64_t{m.channels - 1} << 41 | uint64_t{o.bits - 1} << 36 |
         (frames & 0xFFFFFFFFFull),
     8);
  const Md5 md5 = m.md5.value_or(Md5{});
  h.insert(h.end(), md5.begin(), md5.end());
  // The real size this time, without the room FlacHeadSize counts: a reader finds the next block
  // by it.
  BlockHeader(h, false, kVorbisComment, CommentsSize(comments, false));
  const std::string vendor = FLAC__VENDOR_STRING;
  libpak::AppendU32LE(h, static_cast<uint32_t>(vendor.size()));
  libpak::AppendText(h, vendor);
  libpak::AppendU32LE(h, static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) {
    libpak::AppendU32LE(h, static_cast<uint32_t>(c.size()));
    libpak::AppendText(h, c);
  }
  if (tags.cover) {
    const std::vector<unsigned char> picture = libpak::PictureBlock(*tags.cover);
    BlockHeader(h, false, kPicture, picture.size());
    h.insert(h.end(), picture.begin(), picture.end());
  }
  // What is left must hold the padding's header and at least kFlacPadding bytes; wider values
  // would change a size the caller may already have reserved.
  if (h.size() + 4 + kFlacPadding > size) throw Error("a ReplayGain value is wider than the room the FLAC head keeps");
  // Takes up what the gain values left unused: one of 8 characters adds 8 bytes here.
  const std::size_t padding = size - h.size() - 4;
  BlockHeader(h, true, kPadding, padding);
  h.resize(size, 0);
  return h;
}

void WriteTrack(Source& source, const TrackMeasure& m, const TrackOptions& o, const libpak::TrackTags& tags,
                Sink& sink, const Cancel& cancelled) {
  if (!Rendered(o)) throw Error("a native track is copied, not rendered");
  Renderer renderer(Opener(source), m.layout);
  // The length has to be known now, since both heads state it and go out before the samples.
  if (renderer.Rate() != m.rate || renderer.Channels() != m.channels || !m.layout.frames)
    throw Error("the track decoded differently the second time");
  const uint64_t frames = *m.layout.frames;
  std::optional<FlacEncoder> flac;
  std::vector<unsigned char> bytes;
  if (o.format == TrackFormat::Flac) {
    const std::vector<unsigned char> head = FlacHead(m, o, tags);
    flac.emplace(EncoderSettings(m, o));
    sink.Write(head.data(), head.size());
  } else {
    const uint64_t dataSize = frames * m.channels * (o.bits / 8);
    const std::vector<unsigned char> head = WavHead(m.rate, m.channels, o.bits, dataSize, 0, true);
    // TagWav sees just the head and the size the whole file will have; the samples need not exist
    // yet.
    const libpak::TaggedCopy copy = libpak::TagWav(head, head.size() + dataSize, tags);
    if (!copy.error.empty())
      throw Error(copy.error == "the tagged file would pass 4 GiB"
                      ? "the rendered WAV would pass 4 GiB; use --format flac"
                      : copy.error);
    // Old pieces are ranges of `head`, the others carry new bytes. What remains of the head from
    // `copy.rest` follows them, and then the samples.
    for (const libpak::Piece& p : copy.pieces) {
      if (p.kind == libpak::Piece::Kind::Old) sink.Write(head.data() + p.from, p.size);
      else sink.Write(p.bytes.data(), p.bytes.size());
    }
    sink.Write(head.data() + copy.rest, head.size() - copy.rest);
    bytes.reserve(kBlock * m.channels * 3);
  }
  const auto flush = [&] {
    const std::vector<unsigned char> b = flac->TakeBytes();
    if (!b.empty()) sink.Write(b.data(), b.size());
  };
  uint64_t seen = 0;
  const uint64_t made = Play(renderer, o, nullptr, cancelled, [&](const int32_t* pcm, std::size_t got) {
    // Refuses the block that would pass the length already written in the head. Play has counted
    // it, so the comparison below throws; a track that ends early fails there too.
    if ((seen += got) > frames) return false;
    if (flac) {
      flac->Write(pcm, got);
      flush();
      return true;
    }
    bytes.clear();
    for (std::size_t i = 0; i < got * m.channels; ++i) {
      // Shifting the unsigned value gives little-endian two's complement: -2 at 16 bits is FE FF.
      const auto v = static_cast<uint32_t>(pcm[i]);
      bytes.push_back(static_cast<unsigned char>(v));
      bytes.push_back(static_cast<unsigned char>(v >> 8));
      if (o.bits == 24) bytes.push_back(static_cast<unsigned char>(v >> 16));
    }
    sink.Write(bytes.data(), bytes.size());
    return true;
  });
  if (made != frames)
    throw Error("the track decoded to " + std::to_string(made) + " samples the second time, not " +
                std::to_string(frames));
  if (flac) {
    // Finish comes before the last flush because ending the stream can release further bytes.
    flac->Finish();
    flush();
  }
}

TrackMeasure EncodeFlacTrack(Source& source, const TrackOptions& o, Sink& sink, const Cancel& cancelled) {
  if (o.format != TrackFormat::Flac) throw Error("one pass is for FLAC");
  TrackMeasure m = LayOutTrack(source, o);
  Renderer renderer(Opener(source), m.layout);
  FlacEncoder flac(EncoderSettings(m, o));
  if (o.replayGain) m.meter.emplace(m.rate, m.channels);
  GainMeter* meter = m.meter ? &*m.meter : nullptr;
  const uint64_t made = Play(renderer, o, meter, cancelled, [&](const int32_t* pcm, std::size_t n) {
    flac.Write(pcm, n);
    // Taken after every block, so the encoded track does not pile up in memory.
    const std::vector<unsigned char> b = flac.TakeBytes();
    if (!b.empty()) sink.Write(b.data(), b.size());
    return true;
  });
  flac.Finish();
  const std::vector<unsigned char> b = flac.TakeBytes();
  if (!b.empty()) sink.Write(b.data(), b.size());
  // Length, MD5 and gain are complete only now. FlacHead needs this measure for the bytes that go
  // before the frames already in the sink.
  m.layout.frames = made;
  m.md5 = flac.Signature();
  Finish(m);
  return m;
}

}  // namespace audio
