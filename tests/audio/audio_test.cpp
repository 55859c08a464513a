// The audio target against what independent tools say of the same files
// (fixtures/make wrote their answers into expected.tsv): every format
// decodes to the rate, channels and length they found, its loudness within
// 0.1 LU of ffmpeg's ebur128; resampling against sox's; Vorbis encoding
// read back; a soundtrack's FLAC track the same bytes in one pass as in
// two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/album_track.h"
#include "audio/audio.h"
#include "audio/replaygain.h"
#include "tests/support/embedded_files.h"
#include "libpak/audio.h"
#include "libpak/bytes.h"
#include "libpak/ogg.h"

namespace {

const std::vector<paktest::EmbeddedFile>& Fixtures() {
  static const std::vector<paktest::EmbeddedFile> all = {
#include "audio_lib_fixtures.inc"
  };
  return all;
}
std::span<const unsigned char> Bytes(const std::string& name) { return paktest::Embedded(Fixtures(), name); }

struct Expected {
  std::string file;
  uint32_t rate = 0, channels = 0;
  uint64_t frames = 0, tolerance = 0;
  double lufs = 0, truePeak = 0;
};
std::vector<Expected> ExpectedTable() {
  auto text = Bytes("expected.tsv");
  std::istringstream in(std::string(text.begin(), text.end()));
  std::string line;
  std::getline(in, line);  // the header
  std::vector<Expected> rows;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Expected e;
    fields >> e.file >> e.rate >> e.channels >> e.frames >> e.tolerance >> e.lufs >> e.truePeak;
    EXPECT_FALSE(fields.fail()) << line;
    rows.push_back(e);
  }
  return rows;
}

audio::Pcm Decode(std::span<const unsigned char> bytes) {
  audio::MemorySource source(bytes);
  auto decoder = audio::OpenDecoder(source);
  return audio::DecodeAll(*decoder);
}

struct Loudness {
  double lufs, truePeak;
};
Loudness Measure(const audio::Pcm& pcm) {
  audio::LoudnessMeter meter(pcm.rate, pcm.channels);
  // In uneven blocks, as a stream would come.
  std::size_t done = 0, block = 1;
  while (done < pcm.Frames()) {
    std::size_t n = std::min<std::size_t>(block, pcm.Frames() - done);
    meter.Add(pcm.samples.data() + done * pcm.channels, n);
    done += n;
    block = block * 3 + 7;
  }
  return {meter.IntegratedLufs(), meter.TruePeakDbtp()};
}

// Signal-to-noise ratio of `test` against `reference`, in dB, over the
// frames both have, leaving `margin` frames out at each end.
double Snr(const audio::Pcm& reference, const audio::Pcm& test, std::size_t margin) {
  std::size_t frames = std::min(reference.Frames(), test.Frames());
  double signal = 0, noise = 0;
  for (std::size_t i = margin * reference.channels; i + margin * reference.channels < frames * reference.channels; ++i) {
    signal += double(reference.samples[i]) * reference.samples[i];
    double d = double(reference.samples[i]) - test.samples[i];
    noise += d * d;
  }
  return 10 * std::log10(signal / noise);
}

audio::Codec CodecOfName(const std::string& file) {
  static const std::map<std::string, audio::Codec> byPrefix = {
      {"wav-", audio::Codec::Wav}, {"flac-", audio::Codec::Flac}, {"sox-", audio::Codec::Flac},
      {"oggflac-", audio::Codec::OggFlac}, {"vorbis-", audio::Codec::Vorbis}, {"opus-", audio::Codec::Opus},
      {"mp3-", audio::Codec::Mp3}};
  for (const auto& [prefix, codec] : byPrefix)
    if (file.rfind(prefix, 0) == 0) return codec;
  ADD_FAILURE() << "no codec for " << file;
  return audio::Codec::Wav;
}

TEST(AudioDecode, EachFormatAsIndependentToolsReadIt) {
  auto table = ExpectedTable();
  ASSERT_EQ(table.size(), 11u);
  for (const Expected& e : table) {
    SCOPED_TRACE(e.file);
    auto bytes = Bytes(e.file);
    EXPECT_EQ(audio::Sniff(bytes.first(std::min(bytes.size(), audio::kSniffSize))), CodecOfName(e.file));
    audio::MemorySource source(bytes);
    auto decoder = audio::OpenDecoder(source);
    EXPECT_EQ(decoder->Info().codec, CodecOfName(e.file));
    EXPECT_EQ(decoder->Info().rate, e.rate);
    EXPECT_EQ(decoder->Info().channels, e.channels);
    audio::Pcm pcm = audio::DecodeAll(*decoder);
    EXPECT_LE(std::llabs(int64_t(pcm.Frames()) - int64_t(e.frames)), int64_t(e.tolerance)) << pcm.Frames();
    if (decoder->Info().frames) {
      EXPECT_EQ(*decoder->Info().frames, pcm.Frames());
    }
    Loudness l = Measure(pcm);
    std::printf("%-28s %6llu frames (independent: %6llu), %8.3f LUFS (%8.3f), %7.3f dBTP (%7.3f)\n", e.file.c_str(),
                static_cast<unsigned long long>(pcm.Frames()), static_cast<unsigned long long>(e.frames), l.lufs, e.lufs,
                l.truePeak, e.truePeak);
    EXPECT_NEAR(l.lufs, e.lufs, 0.1);
    EXPECT_NEAR(l.truePeak, e.truePeak, 0.3);
  }
}

TEST(AudioDecode, WavSampleFormsAgreeWithTheFloatOriginal) {
  // sox made each from the 32-bit float file: the same samples, to the
  // precision of each form.
  audio::Pcm original = Decode(Bytes("wav-8000-mono-f32.wav"));
  struct Case {
    const char* file;
    double minSnr;
  };
  const Case cases[] = {{"wav-8000-mono-u8.wav", 40}, {"wav-8000-mono-s24.wav", 130}, {"wav-8000-mono-f64.wav", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    audio::Pcm pcm = Decode(Bytes(c.file));
    ASSERT_EQ(pcm.Frames(), original.Frames());
    EXPECT_GE(Snr(original, pcm, 0), c.minSnr);
  }
}

TEST(AudioDecode, ReadsInAnyBlockSize) {
  // The WAV reader and the FLAC decoder's frames split over calls.
  for (const char* name : {"wav-11025-stereo.wav", "wav-8000-mono-s24.wav", "flac-44100-mono.flac", "mp3-24000-stereo.mp3"}) {
    SCOPED_TRACE(name);
    audio::Pcm whole = Decode(Bytes(name));
    audio::MemorySource source(Bytes(name));
    auto decoder = audio::OpenDecoder(source);
    std::vector<float> got, block(7 * decoder->Info().channels);
    while (std::size_t n = decoder->Read(block.data(), 7)) got.insert(got.end(), block.begin(), block.begin() + n * decoder->Info().channels);
    EXPECT_EQ(got, whole.samples);
  }
}

TEST(AudioDecode, SniffsByContent) {
  struct Case {
    std::string head;
    std::optional<audio::Codec> codec;
  };
  std::string oggPage = std::string("OggS\0\x02", 6) + std::string(20, '\0') + std::string("\x01\x1e", 2);
  std::string id3 = std::string("ID3\x04\0\0\0\0\0\x02", 10) + "xx";
  const Case cases[] = {
      {std::string("RIFF\0\0\0\0WAVE", 12), audio::Codec::Wav},
      {std::string("RIFF\0\0\0\0AVI ", 12), std::nullopt},
      {"fLaC\0\0\0\x22", audio::Codec::Flac},
      {oggPage + "\x01vorbis", audio::Codec::Vorbis},
      {oggPage + "OpusHead", audio::Codec::Opus},
      {oggPage + "\x7f" "FLAC", audio::Codec::OggFlac},
      {oggPage + "\x80theora", std::nullopt},
      {id3 + "fLaC", audio::Codec::Flac},
      {id3 + "\xff\xfb\x90\x64", audio::Codec::Mp3},
      {id3 + "PK\x03\x04", std::nullopt},
      {"\xff\xfb\x90\x64", audio::Codec::Mp3},
      {"\xff\xfb\xf0\x64", std::nullopt},  // bitrate index 15 is no frame
      {"\xff\xf9\x50\x80", std::nullopt},  // layer bits 00 (an ADTS AAC header)
      {"PK\x03\x04", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto span = std::span(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size());
    EXPECT_EQ(audio::Sniff(span), c.codec);
  }
}

TEST(AudioDecode, RefusesCutAndForeignFilesWithAnError) {
  for (const paktest::EmbeddedFile& f : Fixtures()) {
    if (std::string(f.name) == "expected.tsv") continue;
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(40)}) {
      SCOPED_TRACE(std::string(f.name) + " cut to " + std::to_string(cut));
      std::vector<unsigned char> bytes(f.bytes.begin(), f.bytes.begin() + cut);
      audio::MemorySource source(bytes);
      EXPECT_THROW(audio::OpenDecoder(source), audio::Error);
    }
  }
}

TEST(AudioResample, MatchesSoxsOwnResample) {
  audio::Pcm in = Decode(Bytes("wav-11025-stereo.wav"));
  audio::Pcm reference = Decode(Bytes("sox-rate-48000-stereo.flac"));
  audio::Pcm out{48000, in.channels, {}};
  audio::Resampler resampler(in.rate, 48000, in.channels);
  // In blocks of 1000 frames, as a stream comes.
  for (std::size_t at = 0; at < in.Frames(); at += 1000) {
    std::size_t n = std::min<std::size_t>(1000, in.Frames() - at);
    resampler.Process({in.samples.data() + at * in.channels, n * in.channels}, out.samples);
  }
  resampler.Flush(out.samples);
  EXPECT_EQ(out.Frames(), reference.Frames());
  double snr = Snr(reference, out, 0);
  std::printf("11025 -> 48000 Hz: %llu frames, SNR %.1f dB against sox\n", static_cast<unsigned long long>(out.Frames()), snr);
  EXPECT_GE(snr, 100.0);  // the same algorithm: only rounding differs
  EXPECT_NEAR(Measure(out).lufs, Measure(reference).lufs, 0.05);
}

TEST(AudioEncode, VorbisReadsBackAndIsTheSameEachTime) {
  audio::Pcm in = Decode(Bytes("wav-11025-stereo.wav"));
  auto encode = [&](uint32_t serial) {
    audio::VorbisEncoder encoder(in.rate, in.channels, 3.0f, serial);
    std::vector<unsigned char> bytes = encoder.TakeBytes();
    EXPECT_FALSE(bytes.empty());  // the three headers come first
    for (std::size_t at = 0; at < in.Frames(); at += 777) {
      std::size_t n = std::min<std::size_t>(777, in.Frames() - at);
      encoder.Write(in.samples.data() + at * in.channels, n);
      auto more = encoder.TakeBytes();
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    encoder.Finish();
    auto more = encoder.TakeBytes();
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  std::vector<unsigned char> ogg = encode(4242);
  EXPECT_EQ(encode(4242), ogg);
  EXPECT_NE(encode(4243), ogg);

  // Every page: its CRC by libpak's own reader, the serial, the last one
  // marked as the end of the stream.
  std::size_t at = 0, pages = 0;
  bool ended = false;
  while (at < ogg.size()) {
    ASSERT_GE(ogg.size() - at, 27u);
    ASSERT_EQ(std::string(ogg.begin() + at, ogg.begin() + at + 4), "OggS");
    std::size_t size = 27 + ogg[at + 26];
    for (unsigned s = 0; s < ogg[at + 26]; ++s) size += ogg[at + 27 + s];
    auto page = std::span(ogg).subspan(at, size);
    uint32_t crc = page[22] | page[23] << 8 | page[24] << 16 | uint32_t(page[25]) << 24;
    EXPECT_EQ(libpak::OggPageCrc(page), crc) << "page " << pages;
    EXPECT_EQ(page[14] | page[15] << 8 | page[16] << 16 | uint32_t(page[17]) << 24, 4242u);
    ended = page[5] & 4;
    at += size;
    ++pages;
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(pages, 3u);

  audio::Pcm back = Decode(ogg);
  EXPECT_EQ(back.rate, in.rate);
  EXPECT_EQ(back.channels, in.channels);
  EXPECT_EQ(back.Frames(), in.Frames());
  double snr = Snr(in, back, 0);
  std::printf("Vorbis q3: %zu bytes, %zu pages, SNR %.1f dB\n", ogg.size(), pages, snr);
  EXPECT_GE(snr, 20.0);
  EXPECT_NEAR(Measure(back).lufs, Measure(in).lufs, 0.5);

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  // Natively, Debian's own readers of the file too: ogginfo finds nothing
  // to warn of, ffprobe the rate, channels and length.
  std::string path = ::testing::TempDir() + "audio_test_encoded.ogg";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  ASSERT_EQ(std::fwrite(ogg.data(), 1, ogg.size(), file), ogg.size());
  std::fclose(file);
  auto run = [](const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = pclose(pipe);
    return out;
  };
  int status;
  std::string info = run("ogginfo '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
  EXPECT_NE(info.find("Vorbis stream 1"), std::string::npos) << info;
  std::string probe = run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                          "-of default=nw=1 '" + path + "'", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, "codec_name=vorbis\nsample_rate=11025\nchannels=2\nduration_ts=11025\n");
  std::remove(path.c_str());
#endif
}

class VectorSink final : public audio::Sink {
 public:
  void Write(const unsigned char* b, std::size_t n) override { bytes.insert(bytes.end(), b, b + n); }
  std::vector<unsigned char> bytes;
};

// The album's tags of a one-track album, with `gain` as its extra.
libpak::TrackTags AlbumTags(std::vector<std::string> gain, const libpak::Picture* cover) {
  libpak::TrackTags t{"Title", "Album", 1, 1, "Artist", "1999", std::move(gain), true};
  t.cover = cover;
  return t;
}

// A track written in two passes (measure, then write with the gain known:
// what the page does) and in one (the frames kept, the head put before them
// once the album is measured: what pakx does) gives the same file, and the
// file is FLAC with the length and MD5 of its samples.
TEST(AlbumTrack, FlacInOnePassIsTheSameFileAsInTwo) {
  libpak::Picture cover{"image/png", 2, 3, 24, std::vector<unsigned char>(300, 0x5A)};
  struct Case {
    const char* file;
    unsigned bits;
    bool replayGain;
    bool cover;
  };
  const Case cases[] = {
      {"flac-44100-mono.flac", 16, true, false},
      {"vorbis-44100-stereo.ogg", 16, true, true},
      {"vorbis-44100-stereo.ogg", 24, false, false},
      {"wav-11025-stereo.wav", 24, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(c.bits == 24 ? " 24 bits" : " 16 bits") + (c.replayGain ? " gain" : "") +
                 (c.cover ? " cover" : ""));
    audio::MemorySource source(Bytes(c.file));
    audio::TrackOptions o;
    o.format = audio::TrackFormat::Flac;
    o.bits = c.bits;
    o.replayGain = c.replayGain;
    o.seed = audio::TrackSeed(7, source.Size());
    const libpak::Picture* picture = c.cover ? &cover : nullptr;

    // Two passes.
    const audio::TrackMeasure measured = audio::MeasureTrack(source, o);
    const std::optional<audio::Gain> album = audio::AlbumGain({&measured});
    EXPECT_EQ(album.has_value(), c.replayGain);
    const libpak::TrackTags tags = AlbumTags(audio::TrackGainTags(measured, album), picture);
    VectorSink two;
    audio::WriteTrack(source, measured, o, tags, two);

    // One pass: the frames, and the head before them once the album is
    // measured; its size as the tags' keys alone say.
    VectorSink frames;
    const audio::TrackMeasure encoded = audio::EncodeFlacTrack(source, o, frames);
    const std::optional<audio::Gain> album1 = audio::AlbumGain({&encoded});
    std::vector<unsigned char> one =
        audio::FlacHead(encoded, o, AlbumTags(audio::TrackGainTags(encoded, album1), picture));
    const std::vector<std::string> keys = c.replayGain ? audio::GainTagKeys() : std::vector<std::string>{};
    EXPECT_EQ(one.size(), audio::FlacHeadSize(encoded.comments, AlbumTags(keys, picture)));
    one.insert(one.end(), frames.bytes.begin(), frames.bytes.end());
    EXPECT_TRUE(one == two.bytes) << one.size() << " bytes in one pass, " << two.bytes.size() << " in two";

    // STREAMINFO: the length and the MD5 (not zeros) of what decodes.
    ASSERT_GT(two.bytes.size(), 42u);
    EXPECT_EQ(std::string(two.bytes.begin(), two.bytes.begin() + 4), "fLaC");
    const unsigned char* info = two.bytes.data() + 8;
    const uint64_t total = (uint64_t{info[13]} & 0x0F) << 32 | libpak::ReadU32BE(info + 14);
    const audio::Pcm pcm = Decode(two.bytes);
    EXPECT_EQ(total, pcm.Frames());
    EXPECT_EQ(*measured.layout.frames, pcm.Frames());
    audio::FlacSignature signature(pcm.channels, c.bits);
    const double scale = std::ldexp(1.0, int(c.bits) - 1);
    std::vector<int32_t> ints;
    for (float v : pcm.samples) ints.push_back(int32_t(std::lround(v * scale)));
    signature.Write(ints.data(), pcm.Frames());
    const audio::Md5 md5 = signature.Finish();
    EXPECT_TRUE(std::equal(md5.begin(), md5.end(), info + 18));
    EXPECT_NE(md5, audio::Md5{});
  }
}

// ReplayGain's true peak is libebur128's own (the loudness meter's), to
// the float's precision, at each rate's oversampling, in blocks of any size.
TEST(AlbumTrack, GainMeterPeakIsLibebur128sTruePeak) {
  for (const char* file : {"flac-44100-mono.flac", "vorbis-44100-stereo.ogg", "wav-11025-stereo.wav",
                           "opus-48000-mono.opus", "sox-rate-48000-stereo.flac"}) {
    SCOPED_TRACE(file);
    const audio::Pcm pcm = Decode(Bytes(file));
    audio::LoudnessMeter reference(pcm.rate, pcm.channels);
    reference.Add(pcm.samples.data(), pcm.Frames());
    for (uint64_t block : {uint64_t{1}, uint64_t{777}, uint64_t{4096}, pcm.Frames()}) {
      audio::GainMeter meter(pcm.rate, pcm.channels);
      for (uint64_t at = 0; at < pcm.Frames(); at += block)
        meter.Add(pcm.samples.data() + at * pcm.channels, std::size_t(std::min(block, pcm.Frames() - at)));
      EXPECT_NEAR(20 * std::log10(meter.Peak()), reference.TruePeakDbtp(), 1e-6) << block;
    }
  }
  // Above 96 kHz twice, from 192 kHz no oversampling: a sine's peak between samples.
  for (uint32_t rate : {96000u, 192000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> sine(rate);
    for (std::size_t i = 0; i < sine.size(); ++i)
      sine[i] = float(0.9 * std::sin(2 * 3.14159265358979 * 20011.0 * double(i) / rate + 0.3));
    audio::LoudnessMeter reference(rate, 1);
    reference.Add(sine.data(), sine.size());
    audio::GainMeter meter(rate, 1);
    meter.Add(sine.data(), sine.size());
    EXPECT_NEAR(20 * std::log10(meter.Peak()), reference.TruePeakDbtp(), 1e-6);
  }
}

// The head's size depends on the keys, not on the ReplayGain values.
TEST(AlbumTrack, FlacHeadSizeIgnoresGainValues) {
  const std::vector<std::string> own = {"TITLE=old", "COMMENT=kept"};
  const auto size = [&](std::vector<std::string> gain) { return audio::FlacHeadSize(own, AlbumTags(gain, nullptr)); };
  const std::size_t keys = size(audio::GainTagKeys());
  EXPECT_EQ(size(audio::ReplayGainComments({-3, 0.5}, {-4, 0.7})), keys);
  EXPECT_EQ(size(audio::ReplayGainComments({-70, 1.98}, {-69.5, 1.987654})), keys);
  EXPECT_LT(size({}), keys);
}

TEST(AudioVersions, NamesEachLibraryWithAVersion) {
  auto versions = audio::LibraryVersions();
  std::vector<std::string> names;
  for (const auto& v : versions) {
    names.push_back(v.name);
    EXPECT_TRUE(!v.version.empty() && std::isdigit(static_cast<unsigned char>(v.version[0])) &&
                v.version.find('.') != std::string::npos)
        << v.name << " '" << v.version << "'";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libogg", "libvorbis", "libFLAC", "libopus", "opusfile", "libmpg123",
                                             "libsoxr", "libebur128"}));
}

}  // namespace
