// The window program over an archive that pakx.exe converted a track into:
// a WAV of another rate and channel count, made here, into the demo's
// 22050 Hz mono Vorbis entry. The program lists the archive and saves the
// converted entry as the bytes pakx put there: an Ogg Vorbis stream at the
// entry's rate and channels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/shell/e2e_actions.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

void Put(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One second of a 440 Hz tone, 44100 Hz stereo, 16-bit PCM.
Bytes ToneWav() {
  const uint32_t rate = 44100, frames = rate;
  Bytes b = {'R', 'I', 'F', 'F'};
  Put(b, 36 + frames * 4, 4);
  for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<unsigned char>(c));
  Put(b, 16, 4), Put(b, 1, 2), Put(b, 2, 2), Put(b, rate, 4), Put(b, rate * 4, 4), Put(b, 4, 2), Put(b, 16, 2);
  for (char c : std::string("data")) b.push_back(static_cast<unsigned char>(c));
  Put(b, frames * 4, 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    Put(b, static_cast<uint16_t>(v), 2), Put(b, static_cast<uint16_t>(v), 2);
  }
  return b;
}

uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(ConvertedDemo, ListsAndSavesTheConvertedEntry) {
  ASSERT_FALSE(config().demoArchive.empty()) << "--demo-archive=<path> is needed";
  ASSERT_FALSE(config().pakx.empty()) << "--pakx=<pakx.exe> is needed";
  paktest::TempDir dir;
  const ArchiveFile demo(dir, "02", paktest::ReadFile(config().demoArchive));
  const std::string tone = dir.File("tone.wav");
  paktest::WriteFile(tone, ToneWav());
  const std::string converted = dir.File("02.new");
  const PakxRun run = RunPakx("replace \"" + demo.path + "\" theme_a.ogg=\"" + tone + "\" -o \"" + converted + "\"");
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_NE(run.output.find("WAV 44100 Hz stereo 0:01 \xE2\x86\x92 Vorbis 22050 Hz mono"), std::string::npos)
      << run.output;
  const PakxRun extracted = RunPakx("extract \"" + converted + "\" theme_a.ogg -q -o \"" + dir.File("x") + "\"");
  ASSERT_EQ(extracted.exitCode, 0u) << extracted.output;
  const Bytes entry = paktest::ReadFile(dir.File("x") + "\\theme_a.ogg");
  // An Ogg Vorbis stream, its identification header saying 1 channel, 22050 Hz.
  ASSERT_GT(entry.size(), 64u);
  EXPECT_EQ(std::string(entry.begin(), entry.begin() + 4), "OggS");
  EXPECT_EQ(std::string(entry.begin() + 29, entry.begin() + 35), "vorbis");
  EXPECT_EQ(entry[39], 1);
  EXPECT_EQ(Le32(entry, 40), 22050u);

  App app;
  ASSERT_TRUE(app.started()) << "no window from " << config().exe;
  OpenArchive(app, converted);
  EXPECT_TRUE(app.Popups().empty());
  EXPECT_EQ(app.FileCountText(), CountText(5));
  EXPECT_EQ(app.Rows(),
            (std::vector<std::string>{"theme_a.ogg", "battle.ogg", "ambient_cave.ogg", "chime.wav", "door_open.wav"}));
  SelectByClick(app, 0, SizeText(static_cast<int>(entry.size())));
  const std::string out = dir.File("saved.ogg");
  SaveEntry(app, out);
  EXPECT_TRUE(app.Popups().empty());
  ASSERT_TRUE(paktest::FileExists(out));
  EXPECT_TRUE(paktest::ReadFile(out) == entry) << "the saved file differs from the converted entry";
  demo.ExpectUnchanged();
}

}  // namespace
}  // namespace e2e
