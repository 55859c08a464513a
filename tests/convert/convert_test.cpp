// The conversion as the page and pakx call it: what comes out is read back
// by the decoders (whose own tests hold them against independent tools),
// the loop rules, the dither and the summary line as text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/convert.h"
#include "audio/dither.h"
#include "tests/support/embedded_files.h"

namespace {

using namespace std::string_literals;

// The table is built on the first call and lives until the program ends, so a test may keep the
// returned span without copying the bytes.
std::span<const unsigned char> Bytes(const std::string& name) {
  static const std::vector<paktest::EmbeddedFile> all = {
#include "convert_fixtures.inc"
  };
  return paktest::Embedded(all, name);
}

// Keeps what a conversion writes, in order. Nothing clears it between conversions, so the tests of
// a refusal can check that it stayed empty, and a sink used twice would hold both outputs end to
// end.
class BytesSink final : public audio::Sink {
 public:
  void Write(const unsigned char* p, std::size_t n) override { bytes.insert(bytes.end(), p, p + n); }
  std::vector<unsigned char> bytes;
};

// The source and decoder live only inside this call and the samples are returned by value. The
// argument may therefore be a temporary, as in Decode(Convert(...)), which lasts until the whole
// expression is done.
audio::Pcm Decode(std::span<const unsigned char> bytes) {
  audio::MemorySource source(bytes);
  auto decoder = audio::OpenDecoder(source);
  return audio::DecodeAll(*decoder);
}

// Runs one conversion of a fixture into memory. The report is copied out only when the caller
// passes a place for it and the conversion returns; if it throws, the caller's report keeps its
// old contents.
std::vector<unsigned char> Convert(const std::string& fixture, const audio::Target& t,
                                   const audio::ConvertOptions& o = {}, audio::ConvertReport* report = nullptr) {
  audio::MemorySource source(Bytes(fixture));
  BytesSink sink;
  audio::ConvertReport r = audio::Convert(source, t, o, sink);
  if (report) *report = r;
  return sink.bytes;
}

// The default of 80000 bits per second is what the summary test expects to see as "80 kb/s". The
// closing 16 fills the bit depth, which Wav() sets from its argument.
audio::Target Vorbis(uint32_t rate, uint32_t channels, uint32_t bitrate = 80000) {
  return {audio::Target::Codec::Vorbis, rate, channels, bitrate, 16};
}
audio::Target Wav(uint32_t rate, uint32_t channels, uint32_t bits) {
  return {audio::Target::Codec::Wav, rate, channels, 0, bits};
}

// Values are given in steps of the output format, so one pair of limits serves each bit depth. The
// values lie between steps on purpose, because whole steps follow the rule of the next test.
TEST(Dither, QuantizesWithinOneStepUnbiasedAndClipped) {
  struct Case {
    unsigned bits;
    double value;  // in steps
  };
  for (const Case c : {Case{16, 100.25}, Case{16, -3000.5}, Case{8, 12.75}, Case{24, 1000.001}, Case{16, 0.1}}) {
    audio::TpdfDither dither(c.bits, 42);
    // Full scale 1.0 is 2^(bits-1) steps. At 16 bits that is 32768, so 100.25 steps go in as about
    // 0.00306.
    const double scale = std::ldexp(1.0, int(c.bits) - 1);
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
      int32_t q = dither.Quantize(float(c.value / scale));
      // Triangular noise reaches at most one step either way and rounding adds at most half a
      // step, which makes 1.5 the widest error.
      EXPECT_LE(std::fabs(q - c.value), 1.5) << c.bits << " bits, " << c.value;
      sum += q;
    }
    // The error of one value spreads by about half a step, so the mean of 20000 spreads by about
    // 0.5 / 141 = 0.0035. The limit of 0.03 leaves wide room for chance but still shows a steady
    // bias, such as plain rounding of 100.25 to 100.
    EXPECT_NEAR(sum / n, c.value, 0.03) << c.bits << " bits, " << c.value;
  }
  audio::TpdfDither d16(16, 1);
  // 2.0 would be 65536 steps, which must stop at the largest 16-bit value and not wrap round.
  EXPECT_EQ(d16.Quantize(2.0f), 32767);
  EXPECT_EQ(d16.Quantize(-2.0f), -32768);
  // Converting NaN to an integer is undefined in C++, so the quantizer has to settle on a value
  // itself. This pins it to the bottom of the range.
  EXPECT_EQ(d16.Quantize(NAN), -32768);
  audio::TpdfDither d8(8, 1);
  EXPECT_EQ(d8.Quantize(1.5f), 127);
}

// Samples that already fit the output's bits must come through exact, without noise on top. The
// values include both ends of the 16-bit range and the lowest ones at 8 and 24 bits, where added
// noise would also meet the clipping.
TEST(Dither, WholeStepsStayAsTheyAre) {
  struct Case {
    unsigned bits;
    int32_t value;
  } cases[] = {{16, 0}, {16, 1}, {16, -1}, {16, 32767}, {16, -32768}, {8, -128}, {8, 77}, {24, -8388608}, {24, 12345}};
  for (const Case& c : cases) {
    audio::TpdfDither d(c.bits, 3);
    // One ditherer is asked a hundred times, so noise that happens to round away once cannot pass
    // for no noise. The division is exact in a float, since these values need no more than its 24
    // bits of precision.
    for (int k = 0; k < 100; ++k)
      EXPECT_EQ(d.Quantize(float(c.value / std::ldexp(1.0, int(c.bits) - 1))), c.value) << c.bits << " " << c.value;
  }
}

// 0.1234 is about 4043.57 steps at 16 bits. It has to lie between steps: a whole step would come
// out the same under any seed and the last check would fail.
TEST(Dither, SameSeedSameNoiseOtherSeedOther) {
  std::vector<float> in(4096, 0.1234f);
  std::vector<int32_t> a(in.size()), b(in.size()), c(in.size());
  audio::TpdfDither(16, 7).Quantize(in.data(), in.size(), a.data());
  audio::TpdfDither(16, 7).Quantize(in.data(), in.size(), b.data());
  audio::TpdfDither(16, 8).Quantize(in.data(), in.size(), c.data());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// The result is frame * to / from, rounded to the nearest with halves going up: 3 * 22050 / 44100
// = 1.5 gives 2. The last row's product, 123456789 * 32000, is far beyond 32 bits, so it also
// shows that the arithmetic is wide enough.
TEST(Loops, RescaledToTheNearestFrame) {
  struct Case {
    uint64_t frame;
    uint32_t from, to;
    uint64_t want;
  } cases[] = {
      {88200, 44100, 22050, 44100}, {1, 44100, 22050, 1},  // 0.5 rounds up
      {3, 44100, 22050, 2},         {2, 44100, 22050, 1},     {44100, 44100, 48000, 48000},
      {1000, 48000, 44100, 919},    // 918.75
      {7, 22050, 22050, 7},         {123456789, 48000, 32000, 82304526},
  };
  for (const Case& c : cases) EXPECT_EQ(audio::RescaleFrame(c.frame, c.from, c.to), c.want) << c.frame;
}

// A loop is held as start and end whichever tags it came from, so LOOPSTART=100 with LOOPLENGTH=50
// reads as 100 to 150. Keys match in any letter case. A start alone, a length that is no number
// and an end before the start each give no loop at all.
TEST(Loops, EachTagFormReadAndWritten) {
  struct Case {
    std::vector<std::string> comments;
    std::optional<audio::Loop> loop;
    audio::LoopForm form;
  } cases[] = {
      {{"LOOPSTART=100", "LOOPLENGTH=50"}, audio::Loop{100, 150}, audio::LoopForm::StartLength},
      {{"loopstart=100", "LoopLength=50", "TITLE=x"}, audio::Loop{100, 150}, audio::LoopForm::StartLength},
      {{"LOOP_START=10", "LOOP_END=90"}, audio::Loop{10, 90}, audio::LoopForm::UnderscoreStartEnd},
      {{"LOOPSTART=10", "LOOPEND=90"}, audio::Loop{10, 90}, audio::LoopForm::StartEnd},
      {{"LOOPSTART=10"}, std::nullopt, {}},
      {{"LOOPSTART=10", "LOOPLENGTH=x"}, std::nullopt, {}},
      {{"LOOPSTART=10", "LOOPEND=5"}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto got = audio::LoopFromComments(c.comments);
    ASSERT_EQ(got.has_value(), c.loop.has_value()) << c.comments[0];
    // The assertion above has made sure that a missing loop was expected here, and such a row has
    // nothing to write back.
    if (!got) continue;
    EXPECT_EQ(got->loop, *c.loop);
    EXPECT_EQ(got->form, c.form);
    // Written in the same form, read back the same.
    auto again = audio::LoopFromComments(audio::LoopComments(*c.loop, c.form));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->loop, *c.loop);
    EXPECT_EQ(again->form, c.form);
  }
  // The length is worked out from the end, 25 - 5 = 20. Reading back alone would not notice a
  // writer and a reader that were wrong in the same way.
  EXPECT_EQ(audio::LoopComments({5, 25}, audio::LoopForm::StartLength),
            (std::vector<std::string>{"LOOPSTART=5", "LOOPLENGTH=20"}));
}

// Digits alone are a frame number; a colon or a decimal point makes the text a time, multiplied by
// the rate and rounded. At 22050 Hz "1:02:03.5" is 3723.5 seconds, or 82103175 frames. After a
// colon the seconds need two digits and must stay below 60, so "1:2" and "0:60" are refused.
TEST(Loops, PositionsAsFramesOrTimes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> frames;
  } cases[] = {
      {"44100", 44100},    {"0:01.000", 22050}, {"1.5", 33075},     {"1:00", 1323000}, {"0:12.000", 264600},
      {"2:58.500", 3935925}, {"1:02:03.5", 82103175}, {"0:60", std::nullopt}, {"1:2", std::nullopt},
      {"", std::nullopt},  {"1.", std::nullopt}, {"x", std::nullopt}, {"-5", std::nullopt}, {"0.00002", 0},
      {"0.00003", 1},  // 0.6615 frames
  };
  for (const Case& c : cases) EXPECT_EQ(audio::ParseFramePosition(c.text, 22050), c.frames) << c.text;
}

// Heads with zero bytes are written as std::string literals with the s suffix, since a plain
// literal would end at its first zero. The first one is split after \x20 because the f of "ftyp"
// is a hex digit and would be taken into the escape. An unknown head gives an empty description,
// not a guess.
TEST(Refusals, NameWhatTheFileIs) {
  struct Case {
    std::string head;
    const char* what;
  } cases[] = {
      {"\0\0\0\x20" "ftypM4A "s, "an MP4/AAC file"},
      {"\xFF\xF1\x50\x80", "an AAC (ADTS) file"},
      {"FORM\0\0\0\0AIFF"s, "an AIFF file"},
      {"RIFF\0\0\0\0AVI LIST"s, "a RIFF file of type 'AVI ', not WAVE"},
      {"MThd", "a MIDI file"},
      {"", "an empty file"},
      {"hello", ""},
  };
  for (const Case& c : cases) {
    std::span<const unsigned char> head(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size());
    EXPECT_EQ(audio::DescribeUnreadable(head), c.what);
  }
  // The length is given because the text starts with a zero byte and would otherwise make an empty
  // string: 4 bytes of size and 8 of "ftypM4A " are 12.
  const std::string m4a("\0\0\0\x20" "ftypM4A ", 12);
  EXPECT_EQ(audio::UnreadableMessage("x.m4a", {reinterpret_cast<const unsigned char*>(m4a.data()), m4a.size()}),
            "'x.m4a': an MP4/AAC file; pakx reads WAV, FLAC, Ogg Vorbis, Opus and MP3");
}

// Each input into each kind of entry: the entry's rate and channels, the
// input's length at the new rate within a frame, the same bytes twice.
TEST(Convert, InputsIntoEntries) {
  const char* inputs[] = {"mp3-24000-stereo.mp3", "flac-44100-mono.flac", "oggflac-32000-stereo.oga",
                          "opus-48000-mono.opus", "vorbis-44100-stereo.ogg", "wav-11025-stereo.wav",
                          "wav-8000-mono-f32.wav", "wav-8000-mono-s24.wav", "wav-8000-mono-u8.wav"};
  // Between them the targets take the rate both up and down for different inputs, both channel
  // counts, and each PCM depth beside Vorbis.
  const audio::Target targets[] = {Vorbis(22050, 1), Vorbis(44100, 2), Wav(22050, 2, 16), Wav(11025, 1, 8),
                                   Wav(44100, 1, 24)};
  for (const char* input : inputs) {
    audio::Pcm in = Decode(Bytes(input));
    for (const audio::Target& t : targets) {
      SCOPED_TRACE(std::string(input) + " into " + std::to_string(t.rate) + "/" + std::to_string(t.channels));
      audio::ConvertReport r;
      std::vector<unsigned char> bytes = Convert(input, t, {}, &r);
      audio::Pcm out = Decode(bytes);
      EXPECT_EQ(out.rate, t.rate);
      EXPECT_EQ(out.channels, t.channels);
      // The exact length may fall between frames: 1001 frames at 44100 Hz make 500.5 at 22050.
      // Hence the limit of one frame and not equality.
      double want = double(in.Frames()) * t.rate / in.rate;
      EXPECT_NEAR(double(out.Frames()), want, 1.0);
      EXPECT_EQ(r.outputFrames, out.Frames());
      // A second run must match byte for byte, so whatever varies in the output, such as the
      // dither's noise, may not depend on the clock or on an earlier conversion.
      EXPECT_EQ(Convert(input, t), bytes);
    }
  }
}

// A float WAV of `channels` channels, each holding its own constant.
std::vector<unsigned char> ConstantWav(const std::vector<float>& values, uint32_t frames) {
  const uint32_t channels = uint32_t(values.size()), rate = 8000, data = frames * channels * 4;
  std::vector<unsigned char> b;
  // Appends the low n bytes of v, lowest first, as WAV stores its numbers whatever the byte order
  // of the machine.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  for (char c : std::string("RIFF")) b.push_back(c);
  // The RIFF size leaves out its own 8 bytes, so of the 44 bytes of header 36 are counted.
  put(36 + data, 4);
  for (char c : std::string("WAVEfmt ")) b.push_back(c);
  // In order: size of the format chunk, tag 3 for float samples, channels, rate, bytes per second,
  // bytes per frame, bits per sample. Two channels give 8000 * 2 * 4 = 64000 bytes per second and
  // 8 bytes per frame.
  put(16, 4), put(3, 2), put(channels, 2), put(rate, 4), put(rate * channels * 4, 4), put(channels * 4, 2), put(32, 2);
  for (char c : std::string("data")) b.push_back(c);
  put(data, 4);
  for (uint32_t i = 0; i < frames; ++i)
    for (float v : values) {
      // The float's bits are copied unchanged into an integer so that put can write them; a
      // conversion would turn 0.25 into 0.
      uint32_t u;
      std::memcpy(&u, &v, 4);
      put(u, 4);
    }
  return b;
}

// Channel mixes by their matrices: constants in, constants out.
TEST(Convert, ChannelMixes) {
  // 1 / sqrt(2), a cut of 3 dB, for the centre and surround channels. The left side of 5.1 becomes
  // 0.1 + 0.0707 + 0.0354 = 0.2061. The LFE channel is loud at 0.9 and has no part in the expected
  // sums, so any leak of it would show.
  const float k = 0.70710678f;
  struct Case {
    std::vector<float> in;
    uint32_t to;
    std::vector<double> out;
    const char* mix;
  } cases[] = {
      {{0.25f}, 2, {0.25, 0.25}, "mono duplicated to stereo"},
      {{0.2f, 0.4f}, 1, {0.3}, "stereo averaged to mono"},
      // FL FR FC LFE BL BR
      {{0.1f, 0.2f, 0.1f, 0.9f, 0.05f, 0.02f}, 2, {0.1 + k * 0.1 + k * 0.05, 0.2 + k * 0.1 + k * 0.02}, "5.1 mixed to stereo"},
      // FL FR FC LFE BL BR SL SR
      {{0.1f, 0.2f, 0.1f, 0.9f, 0.05f, 0.02f, 0.03f, 0.01f}, 2,
       {0.1 + k * (0.1 + 0.05 + 0.03), 0.2 + k * (0.1 + 0.02 + 0.01)}, "7.1 mixed to stereo"},
      {{0.1f, 0.2f, 0.1f, 0.9f, 0.05f, 0.02f}, 1, {(0.1 + 0.2 + 2 * k * 0.1 + k * 0.07) / 2}, "5.1 mixed to mono"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mix);
    std::vector<unsigned char> wav = ConstantWav(c.in, 4000);
    audio::MemorySource source(wav);
    BytesSink sink;
    // The rate stays at 8000, so only the mix is at work. At 24 bits a step is about 1.2e-7, and a
    // dither error of 1.5 steps stays well inside the 1e-6 allowed below.
    audio::ConvertReport r = audio::Convert(source, Wav(8000, c.to, 24), {}, sink);
    EXPECT_EQ(r.mix, c.mix);
    audio::Pcm out = Decode(sink.bytes);
    ASSERT_EQ(out.channels, c.to);
    // Samples are interleaved, so frame 2000 starts at 2000 * c.to. It is the middle of the 4000
    // frames, away from any effect at the ends.
    for (uint32_t ch = 0; ch < c.to; ++ch) EXPECT_NEAR(out.samples[2000 * c.to + ch], c.out[ch], 1e-6) << ch;
  }
  // Four channels into two: no standard mix, refused by name.
  std::vector<unsigned char> quad = ConstantWav({0.1f, 0.1f, 0.1f, 0.1f}, 100);
  audio::MemorySource source(quad);
  BytesSink sink;
  // Caught by hand and not with EXPECT_THROW because the wording counts too; the failure inside
  // the block covers the case that nothing is thrown.
  try {
    audio::Convert(source, Wav(8000, 2, 16), {}, sink);
    ADD_FAILURE() << "four channels mixed";
  } catch (const audio::Error& e) {
    EXPECT_STREQ(e.what(), "it has 4 channels and the entry stereo: there is no standard mix from one to the other");
  }
}

// PCM out: the dithered integers against the float chain they came from.
TEST(Convert, WavDitheredWithinItsBits) {
  struct Case {
    unsigned bits;
    double minSnr;
  } cases[] = {{8, 30}, {16, 75}, {24, 110}};
  audio::Pcm in = Decode(Bytes("wav-11025-stereo.wav"));
  // The same resampler gives the reference, so what remains as noise is the dither and the
  // rounding to the output's bits. Flush comes last and appends the frames the filter still holds;
  // without it the lengths would differ.
  audio::Resampler resampler(11025, 22050, 2);
  std::vector<float> reference;
  resampler.Process(in.samples, reference);
  resampler.Flush(reference);
  for (const Case& c : cases) {
    audio::Pcm out = Decode(Convert("wav-11025-stereo.wav", Wav(22050, 2, c.bits)));
    ASSERT_EQ(out.samples.size(), reference.size()) << c.bits;
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      signal += double(reference[i]) * reference[i];
      noise += (double(out.samples[i]) - reference[i]) * (double(out.samples[i]) - reference[i]);
    }
    // One bit more is worth about 6 dB, which is why the limits climb with the depth.
    EXPECT_GE(10 * std::log10(signal / noise), c.minSnr) << c.bits << " bits";
  }
}

TEST(Convert, LoopsWrittenRescaledOrRefused) {
  // The input's own loop, at 44100, into 22050: rescaled, in the archive's form.
  audio::Pcm in = Decode(Bytes("vorbis-44100-stereo.ogg"));
  // Set and Keep give positions that are already in frames of the output, so they are written as
  // they stand, and 100 to 2000 becomes a length of 1900. With Own the input has no loop to offer:
  // nothing is written, loopHow stays empty, and the looping entry earns the one warning.
  struct Case {
    audio::ConvertOptions::LoopChoice choice;
    std::optional<audio::Loop> set, entry;
    audio::LoopForm form;
    std::vector<std::string> want;  // loop comments written
    std::string how;
  } cases[] = {
      {audio::ConvertOptions::LoopChoice::Set, audio::Loop{100, 2000}, std::nullopt, audio::LoopForm::StartLength,
       {"LOOPSTART=100", "LOOPLENGTH=1900"}, "set"},
      {audio::ConvertOptions::LoopChoice::Keep, std::nullopt, audio::Loop{10, 20}, audio::LoopForm::StartEnd,
       {"LOOPSTART=10", "LOOPEND=20"}, "the entry's"},
      {audio::ConvertOptions::LoopChoice::None, std::nullopt, audio::Loop{10, 20}, audio::LoopForm::StartEnd, {},
       "none"},
      {audio::ConvertOptions::LoopChoice::Own, std::nullopt, audio::Loop{10, 20},
       audio::LoopForm::UnderscoreStartEnd, {}, ""},
  };
  for (const Case& c : cases) {
    audio::ConvertOptions o;
    o.loop = c.choice;
    o.setLoop = c.set;
    o.entryLoop = c.entry;
    o.loopForm = c.form;
    audio::ConvertReport r;
    std::vector<unsigned char> bytes = Convert("vorbis-44100-stereo.ogg", Vorbis(22050, 1), o, &r);
    audio::MemorySource source(bytes);
    audio::InputInfo info = audio::Probe(source);
    std::vector<std::string> loops;
    // Only the loop comments are compared, as the output may carry others. The prefix matches each
    // of the three tag forms, so a loop written in the wrong form is found as well.
    for (const std::string& s : info.comments)
      if (s.rfind("LOOP", 0) == 0) loops.push_back(s);
    EXPECT_EQ(loops, c.want) << c.how;
    EXPECT_EQ(r.loopHow, c.how);
    // The one case with the entry looping and no word on it warns.
    EXPECT_EQ(r.warnings.size(), c.choice == audio::ConvertOptions::LoopChoice::Own ? 1u : 0u) << c.how;
  }
  // Past the end: refused with both numbers, nothing written.
  audio::ConvertOptions o;
  o.loop = audio::ConvertOptions::LoopChoice::Set;
  o.setLoop = audio::Loop{0, 1000000};
  audio::MemorySource source(Bytes("vorbis-44100-stereo.ogg"));
  BytesSink sink;
  try {
    audio::Convert(source, Vorbis(22050, 1), o, sink);
    ADD_FAILURE() << "a loop past the end was written";
  } catch (const audio::Error& e) {
    // The limit is the length of the output, not of the input, so the message must name the
    // input's frames rescaled to 22050 Hz.
    uint64_t frames = audio::RescaleFrame(in.Frames(), 44100, 22050);
    EXPECT_NE(std::string(e.what()).find("1000000"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(frames)), std::string::npos) << e.what();
  }
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(Convert, OwnLoopTagsAndSmplRescaled) {
  // A WAV with a smpl chunk, and the Vorbis made from it carrying the loop:
  // each read back at the new rate.
  audio::ConvertOptions set;
  // The WAV keeps its rate of 11025, so the loop is stored at 400 to 1600 unchanged. The rescaling
  // is left to the second conversion.
  set.loop = audio::ConvertOptions::LoopChoice::Set;
  set.setLoop = audio::Loop{400, 1600};
  std::vector<unsigned char> wav = Convert("wav-11025-stereo.wav", Wav(11025, 2, 16), set);
  audio::MemorySource wavSource(wav);
  audio::InputInfo wavInfo = audio::Probe(wavSource);
  ASSERT_TRUE(wavInfo.loop);
  EXPECT_EQ(wavInfo.loop->loop, (audio::Loop{400, 1600}));
  EXPECT_EQ(wavInfo.loopFrom, "smpl chunk");
  BytesSink sink;
  // Default options take the input's own loop. From 11025 to 22050 Hz each position doubles, 400
  // to 800 and 1600 to 3200. The source can be used again after Probe because sources are read by
  // offset and have no position to rewind.
  audio::ConvertReport r = audio::Convert(wavSource, Vorbis(22050, 1), {}, sink);
  ASSERT_TRUE(r.loop);
  EXPECT_EQ(*r.loop, (audio::Loop{800, 3200}));
  EXPECT_EQ(r.loopHow, "kept");
  audio::MemorySource oggSource(sink.bytes);
  audio::InputInfo oggInfo = audio::Probe(oggSource);
  ASSERT_TRUE(oggInfo.loop);
  EXPECT_EQ(oggInfo.loop->loop, (audio::Loop{800, 3200}));
}

// The two low targets can be reached as asked. At 0 LUFS the peaks would pass the ceiling, so the
// gain is lowered and the loudness falls short of the target; that row checks only the flag and
// the peak.
TEST(Convert, LoudnessToATargetUnderTheCeiling) {
  struct Case {
    double target;
    bool lowered;
  } cases[] = {{-30, false}, {-23, false}, {0, true}};
  for (const Case& c : cases) {
    audio::ConvertOptions o;
    o.loudness = audio::ConvertOptions::LoudnessChoice::Target;
    o.targetLufs = c.target;
    audio::ConvertReport r;
    audio::Pcm out = Decode(Convert("flac-44100-mono.flac", Wav(44100, 1, 24), o, &r));
    // Measured afresh on the decoded output, so the check does not lean on the figures in the
    // conversion's own report.
    audio::LoudnessMeter meter(out.rate, out.channels);
    meter.Add(out.samples.data(), out.Frames());
    EXPECT_EQ(r.gainLowered, c.lowered) << c.target;
    if (!c.lowered) {
      EXPECT_NEAR(meter.IntegratedLufs(), c.target, 0.1) << c.target;
    }
    EXPECT_LE(meter.TruePeakDbtp(), -0.95) << c.target;
  }
}

// Ten hours of silence, a real WAV made as it is read: refused from its
// header, having read next to nothing of it, writing nothing.
class SilentWav final : public audio::Source {
 public:
  // Two bytes per frame, 16-bit mono. Ten hours at 8000 Hz are 288000000 frames or 576000000
  // bytes, which still fits the header's 32-bit sizes.
  explicit SilentWav(uint64_t frames) : data_(frames * 2) {
    // Two of the entries hold a pair of 16-bit fields each, the first in the low half: 0x00010001
    // is PCM with one channel, 0x00100002 is 2 bytes per frame with 16 bits per sample. They are
    // copied as the machine holds them, so this relies on a little-endian one.
    const uint32_t fields[] = {uint32_t(36 + data_), 16, 0x00010001, 8000, 16000, 0x00100002, uint32_t(data_)};
    // The dots keep the places of the numbers copied in below. The count of 44 leaves out the
    // literal's closing zero.
    std::memcpy(head_, "RIFF....WAVEfmt ....................data....", 44);
    std::memcpy(head_ + 4, &fields[0], 4);
    std::memcpy(head_ + 16, &fields[1], 4);
    std::memcpy(head_ + 20, &fields[2], 4);
    std::memcpy(head_ + 24, &fields[3], 4);
    std::memcpy(head_ + 28, &fields[4], 4);
    std::memcpy(head_ + 32, &fields[5], 4);
    std::memcpy(head_ + 40, &fields[6], 4);
  }
  uint64_t Size() const override { return 44 + data_; }
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t n) override {
    // This has to come before the subtraction below, which is unsigned and would wrap to a huge
    // count for an offset past the end.
    if (offset >= Size()) return 0;
    n = std::size_t(std::min<uint64_t>(n, Size() - offset));
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < n; ++i) out[i] = offset + i < 44 ? head_[offset + i] : 0;
    // Counts the bytes handed out, so the test can tell a refusal made from the header from one
    // made after reading the sound.
    read += n;
    return n;
  }
  uint64_t read = 0;

 private:
  uint64_t data_;
  unsigned char head_[44];
};

TEST(Convert, TenHoursOfSilenceRefused) {
  SilentWav tenHours(uint64_t(8000) * 36000);
  BytesSink sink;
  // A source of no bytes is refused with the same error type, and the sink must still be empty
  // after both refusals.
  audio::MemorySource empty({});
  EXPECT_THROW(audio::Convert(empty, Vorbis(22050, 1), {}, sink), audio::Error);
  try {
    audio::Convert(tenHours, Vorbis(22050, 1), {}, sink);
    ADD_FAILURE() << "ten hours converted";
  } catch (const audio::Error& e) {
    EXPECT_STREQ(e.what(), "longer than 3 hours, the longest track this converts");
  }
  EXPECT_TRUE(sink.bytes.empty());
  // Less than 1 MiB of some 576 million bytes.
  EXPECT_LT(tenHours.read, 1u << 20);
  // Two minutes of it go through.
  SilentWav twoMinutes(uint64_t(8000) * 120);
  audio::ConvertReport r = audio::Convert(twoMinutes, Wav(8000, 1, 16), {}, sink);
  EXPECT_EQ(r.outputFrames, 8000u * 120);
  EXPECT_NE(audio::Summary(r).find(", silent"), std::string::npos) << audio::Summary(r);
}

TEST(Convert, CancelWritesNothingMore) {
  // Set before the conversion starts, so the first look at it must stop the work, before even the
  // Ogg headers reach the sink.
  std::atomic<bool> cancel{true};
  audio::MemorySource source(Bytes("vorbis-44100-stereo.ogg"));
  BytesSink sink;
  audio::ConvertProgress p;
  p.cancel = &cancel;
  EXPECT_THROW(audio::Convert(source, Vorbis(22050, 1), {}, sink, p), audio::Cancelled);
  EXPECT_TRUE(sink.bytes.empty());
}

// The choice must undo NominalBitrate: the bitrate that quality 5 states leads back to 5. A
// bitrate of 0 falls back to quality 3, and one beyond the range ends at the top, 10.
TEST(Convert, QualityClosestToTheEntrysBitrate) {
  // Each quality's own nominal bitrate chooses that quality.
  for (int q = 0; q <= 8; ++q) {
    uint32_t nominal = audio::NominalBitrate(44100, 2, float(q));
    ASSERT_GT(nominal, 0u);
    EXPECT_EQ(audio::QualityForBitrate(44100, 2, nominal), float(q)) << nominal;
  }
  EXPECT_EQ(audio::QualityForBitrate(44100, 2, 0), 3.0f);
  EXPECT_EQ(audio::QualityForBitrate(44100, 2, 1000000), 10.0f);
}

TEST(Summary, OneLine) {
  audio::ConvertReport r;
  r.input.codec = audio::Codec::Mp3;
  r.input.rate = 44100;
  r.input.channels = 2;
  // 192 seconds, shown as 3:12.
  r.inputFrames = 44100 * 192;
  r.target = Vorbis(22050, 1);
  r.mix = "stereo averaged to mono";
  r.quality = 3;
  r.qualityChosen = true;
  // Loop positions are in frames of the output: 264600 / 22050 is 12 seconds and 3935925 / 22050
  // is 178.5, shown as 2:58.500. At the input's 44100 Hz the times would be half that.
  r.loop = audio::Loop{264600, 3935925};
  r.loopHow = "kept";
  // Integrated loudness and true peak. Against the entry's -16.2, -10.0 is 6.2 LU louder.
  r.measured = {-10.0, -0.5};
  r.entryLufs = -16.2;
  EXPECT_EQ(audio::Summary(r),
            "MP3 44100 Hz stereo 3:12 → Vorbis 22050 Hz mono (stereo averaged to mono), quality 3 (≈ the entry's 80 "
            "kb/s), loop 0:12.000–2:58.500 kept, 6.2 LU louder than the entry");
  // The gain is reported beside the difference and not taken off it: the measured loudness is
  // unchanged, so the line still says 6.2 LU louder.
  r.gainDb = -6.2;
  r.loop.reset();
  r.loopHow = "none";
  // When the quality was not picked from the entry's bitrate, the remark in brackets about that
  // bitrate goes away.
  r.qualityChosen = false;
  r.quality = 5;
  EXPECT_EQ(audio::Summary(r),
            "MP3 44100 Hz stereo 3:12 → Vorbis 22050 Hz mono (stereo averaged to mono), quality 5, no loop, 6.2 LU "
            "louder than the entry, gain -6.2 dB");
}

}  // namespace
