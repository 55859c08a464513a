// The page's view of an archive, fed the way the page feeds it (windows in
// any order, short or failed reads), against what pakx itself lists and
// extracts from the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "tests/support/audio_bytes.h"
#include "tests/support/pakx_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/run_pakx.h"
#include "web/archive_view.h"

namespace gmeweb {
namespace {

namespace fs = std::filesystem;
using paktest::Bytes;
using paktest::EntrySpec;
using paktest::PakBuilder;
using paktest::OggData;
using paktest::PlainData;
using paktest::WavData;

std::span<const unsigned char> View(const Bytes& b) { return {b.data(), b.size()}; }

// Opens `file` as the page does: a first read, then the directory.
std::string OpenLikeThePage(ArchiveView& view, const Bytes& file, libpak::CodePage cp = libpak::CodePage::Windows1252) {
  const Bytes first(file.begin(), file.begin() + ArchiveView::FirstRead(file.size()));
  const uint64_t need = ArchiveView::DirectoryBytes(View(first), file.size());
  const Bytes prefix = need > first.size() ? Bytes(file.begin(), file.begin() + need) : first;
  return view.Open(View(prefix), file.size(), cp);
}

enum class Order { AsAsked, Reversed, Shuffled };

// Answers the view's reads from `file` until it has all it wants, taking
// `perAsk` windows at a time and completing them in `order`.
void Inspect(ArchiveView& view, const Bytes& file, std::size_t perAsk, Order order) {
  std::mt19937 rng(7);
  for (int rounds = 0; !view.Inspected(); ++rounds) {
    ASSERT_LT(rounds, 100000) << "the view keeps asking";
    std::vector<ReadRequest> asks = view.PendingReads(perAsk);
    ASSERT_FALSE(asks.empty()) << "unfinished but asks for nothing";
    if (order == Order::Reversed) std::reverse(asks.begin(), asks.end());
    if (order == Order::Shuffled) std::shuffle(asks.begin(), asks.end(), rng);
    for (const ReadRequest& r : asks) {
      ASSERT_LE(r.range.end, file.size());
      ASSERT_LE(r.range.end - r.range.start, uint64_t{1} << 20) << "window larger than 1 MiB";
      view.Feed(r.id, {file.data() + r.range.start, static_cast<std::size_t>(r.range.end - r.range.start)});
    }
  }
}

// Ogg Vorbis and WAV files of our demo archive, real audio.
std::map<std::string, Bytes> DemoTracks() {
  const Bytes demo = paktest::ReadFile(DEMO_ARCHIVE);
  const libpak::Directory dir = libpak::ParseDirectory(View(demo), demo.size());
  std::map<std::string, Bytes> tracks;
  for (const libpak::Entry& e : dir.entries)
    tracks[std::string(e.RawName())] = Bytes(demo.begin() + e.offset, demo.begin() + e.End());
  return tracks;
}

struct Shape {
  const char* what;
  PakBuilder (*build)();
};

PakBuilder Demo() {
  PakBuilder b;
  for (const auto& [name, data] : DemoTracks()) b.Add(name, data);
  return b;
}

// Entries that share, reverse and overlap their data, lie outside the file
// or past its end, and an Ogg stream whose last page lies further back
// than the first tail that is read.
PakBuilder HostileWith(int32_t chime) {
  auto tracks = DemoTracks();
  Bytes longTail = tracks["theme_a.ogg"];
  longTail.resize(longTail.size() + 30000, 0);  // 30 kB after the last page
  PakBuilder b;
  b.Add("long tail.ogg", longTail);
  b.Add("chime.wav", tracks["chime.wav"]);
  b.Add(EntrySpec{"same data", {}, {}, static_cast<int32_t>(tracks["chime.wav"].size()), chime});
  b.Add(EntrySpec{"inside chime", {}, {}, 100, chime + 50});
  b.Add(EntrySpec{"outside", {}, {}, 1000, 0x7FFFFF00});
  b.Add(EntrySpec{"negative", {}, {}, -5, 40});
  b.Add("big data", PlainData(3 << 20, 3));
  b.Add("theme_a.ogg", tracks["theme_a.ogg"]);
  b.Add(EntrySpec{"derived outside", OggData(5000, 9), {}, 0, {}});
  b.SlotAfterLast(0x7FFFFFF0);
  return b;
}
PakBuilder Hostile() { return HostileWith(HostileWith(0).DataOffsetOf(1)); }

// Many small entries, so windows hold many heads and tails.
PakBuilder Many() {
  auto tracks = DemoTracks();
  PakBuilder b;
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) b.Add("t" + std::to_string(i) + ".ogg", tracks["battle.ogg"]);
    else if (i % 3 == 1) b.Add("w" + std::to_string(i), WavData(200 + i, i));
    else b.Add("d" + std::to_string(i), PlainData(i % 50, i));
  }
  return b;
}

// One WAV of 1.1 MB at 1 byte a second: 12.7 days, longer than any track.
PakBuilder LongWav() {
  using paktest::Chunk;
  PakBuilder b;
  b.Add("long.wav", paktest::Riff(paktest::Cat({Chunk("fmt ", paktest::Fmt(1, 1, 8)), Chunk("data", Bytes(1100000, 0))})));
  return b;
}

// Values an audio reader refuses, and the last ones it takes: durations at
// and past the longest track, no channels, no rate, no byte rate.
PakBuilder Refused() {
  using paktest::Chunk;
  using paktest::Fmt;
  using paktest::OggStream;
  using paktest::Riff;
  const auto wav = [](const Bytes& fmt, std::size_t data) {
    return Riff(paktest::Cat({Chunk("fmt ", fmt), Chunk("data", Bytes(data, 0))}));
  };
  PakBuilder b;
  b.Add("under the limit.wav", wav(Fmt(1, 1, 8), 999999));
  b.Add("at the limit.wav", wav(Fmt(1, 1, 8), 1000000));
  b.Add("no byte rate.wav", wav(Fmt(1, 8000, 0), 100));
  b.Add("under the limit.ogg", OggStream(2, 44100, uint64_t{44100} * 999999));
  b.Add("at the limit.ogg", OggStream(2, 44100, uint64_t{44100} * 1000000));
  b.Add("granule 2^62 at 1 Hz.ogg", OggStream(1, 1, uint64_t{1} << 62));
  b.Add("no channels.ogg", OggStream(0, 44100, 44100));
  b.Add("no rate.ogg", OggStream(2, 0, 44100));
  return b;
}

class Rows : public ::testing::TestWithParam<std::tuple<Shape, std::size_t, Order>> {};

// Every row as `pakx list --json --long` gives it, whatever the windows'
// size and order.
TEST_P(Rows, MatchPakxListing) {
  const auto& [shape, perAsk, order] = GetParam();
  const Bytes file = shape.build().Build();
  paktest::TempDir tmp;
  paktest::WriteFile(tmp.File("a.pak"), file);
  const pakxtest::Result listed = pakxtest::RunPakx({"list", "--json", "--long", tmp.File("a.pak")});
  ASSERT_LE(listed.exitCode, 1) << listed.err;
  const nlohmann::json rows = nlohmann::json::parse(listed.out);

  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file), "");
  Inspect(view, file, perAsk, order);
  ASSERT_EQ(view.Count(), rows.size());
  for (uint32_t p = 0; p < view.Count(); ++p) {
    const nlohmann::json& want = rows[p];
    const RowText got = view.Row(p);
    SCOPED_TRACE("entry " + std::to_string(p));
    EXPECT_EQ(got.index, want["index"].get<uint32_t>());
    EXPECT_EQ(got.name, want["name"].get<std::string>());
    EXPECT_EQ(got.type, want["type"].get<std::string>());
    if (want["size"].is_null()) {
      EXPECT_FALSE(got.sizeKnown);
    } else {
      EXPECT_TRUE(got.sizeKnown);
      EXPECT_EQ(got.size, want["size"].get<double>());
    }
    EXPECT_EQ(got.channels, want["channels"].is_null() ? 0 : want["channels"].get<uint32_t>());
    EXPECT_EQ(got.sampleRate, want["sample_rate"].is_null() ? 0 : want["sample_rate"].get<uint32_t>());
    if (want["duration_seconds"].is_null()) {
      EXPECT_EQ(got.duration, "");
    } else {
      char b[64];
      std::snprintf(b, sizeof b, "%.3f", want["duration_seconds"].get<double>());
      EXPECT_EQ(got.duration, b);
    }
  }
}

std::string RowsName(const ::testing::TestParamInfo<Rows::ParamType>& info) {
  static const char* const kOrders[] = {"asked", "reversed", "shuffled"};
  const auto& [shape, perAsk, order] = info.param;
  return std::string(shape.what) + "_" + std::to_string(perAsk) + "_" + kOrders[static_cast<int>(order)];
}

INSTANTIATE_TEST_SUITE_P(Shapes, Rows,
                         ::testing::Combine(::testing::Values(Shape{"demo", Demo}, Shape{"hostile", Hostile},
                                                              Shape{"many", Many}, Shape{"longwav", LongWav},
                                                              Shape{"refused", Refused}),
                                            ::testing::Values(std::size_t{1}, std::size_t{16}),
                                            ::testing::Values(Order::AsAsked, Order::Reversed, Order::Shuffled)),
                         RowsName);

TEST(Rows, ProblemsMakeEntriesUnusableAndTheRestStaysUsable) {
  const Bytes file = Hostile().Build();
  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file), "");
  Inspect(view, file, 4, Order::AsAsked);
  std::map<std::string, uint32_t> at;
  for (uint32_t p = 0; p < view.Count(); ++p) at[view.Row(p).name] = p;
  for (const char* bad : {"outside", "negative", "derived outside"}) {
    EXPECT_THAT(view.Row(at[bad]).problem, ::testing::Not(::testing::IsEmpty())) << bad;
    EXPECT_FALSE(view.Usable(at[bad])) << bad;
    EXPECT_FALSE(view.Playable(at[bad])) << bad;
  }
  EXPECT_TRUE(view.Playable(at["long tail.ogg"]));
  EXPECT_TRUE(view.Playable(at["same data"]));
  EXPECT_TRUE(view.Usable(at["big data"]));
  EXPECT_FALSE(view.Playable(at["big data"]));
  EXPECT_EQ(view.Row(at["long tail.ogg"]).duration, "2.000");
  EXPECT_EQ(view.SaveName(at["same data"]), "same data.wav");
  const ByteRange r = view.Data(at["inside chime"]);
  EXPECT_EQ(r.end - r.start, 100u);
}

// A file that shrank or became unreadable after opening: the entries of
// the missing windows get a problem, nothing is asked again, the rest is
// as before.
TEST(Rows, ShortAndFailedReadsEndInAProblem) {
  const Bytes file = Many().Build();
  for (const bool fail : {false, true}) {
    ArchiveView view;
    ASSERT_EQ(OpenLikeThePage(view, file), "");
    const std::vector<ReadRequest> first = view.PendingReads(1);
    ASSERT_EQ(first.size(), 1u);
    if (fail) {
      view.FeedFailed(first[0].id, "cannot read it: gone");
    } else {
      view.Feed(first[0].id, {file.data() + first[0].range.start, 100});
    }
    Inspect(view, file, 8, Order::AsAsked);
    uint32_t withProblem = 0;
    for (uint32_t p = 0; p < view.Count(); ++p)
      if (!view.Row(p).problem.empty()) {
        ++withProblem;
        EXPECT_FALSE(view.Usable(p));
        if (fail) {
          EXPECT_EQ(view.Row(p).problem, "cannot read it: gone");
        }
      }
    EXPECT_GT(withProblem, 0u);
    EXPECT_LT(withProblem, view.Count());
    EXPECT_EQ(view.Row(view.Count() - 1).problem, "");
  }
}

struct BadFile {
  const char* what;
  Bytes bytes;
  uint64_t size;  // 0: bytes.size()
  const char* message;
};

// Each refusal says why, and the archive listed before stays as it was.
TEST(Open, BadFilesAreRefusedWithTheirReasonAndChangeNothing) {
  const Bytes good = Demo().Build();
  Bytes notPak = good;
  std::memcpy(notPak.data(), "PAK ", 4);
  const Bytes pastEnd = PakBuilder().Add("a", OggData(10, 1)).EntryCount(1000).Build();
  const Bytes negative = PakBuilder().Add("a", OggData(10, 1)).EntryCount(-3).Build();
  // A directory bigger than the page holds, in a file as big as it claims.
  Bytes huge = PakBuilder().Add("a", OggData(10, 1)).EntryCount(5'000'000).Build();
  const BadFile rows[] = {
      {"empty", {}, 0, "the file is 0 bytes long, shorter than the 8-byte header of a pak file"},
      {"short", {'p', 'a', 'k', ' ', 1}, 0, "the file is 5 bytes long, shorter than the 8-byte header of a pak file"},
      {"not pak", notPak, 0, "not a pak file: it does not begin with \"pak \""},
      {"past end", pastEnd, 0, "directory of 1000 entries ends at byte 64032, past the end of the file (170 bytes)"},
      {"negative", negative, 0, "entry count -3 is negative"},
      {"huge", huge, uint64_t{400} << 20,
       "the directory of 5000000 entries is larger than this page can hold (4194302 entries)"},
  };
  for (const BadFile& row : rows) {
    ArchiveView view;
    ASSERT_EQ(OpenLikeThePage(view, good), "");
    const uint64_t size = row.size ? row.size : row.bytes.size();
    const Bytes first(row.bytes.begin(), row.bytes.begin() + std::min<uint64_t>(row.bytes.size(), ArchiveView::FirstRead(size)));
    // Never more than the file, nor a directory too big to hold.
    EXPECT_LE(ArchiveView::DirectoryBytes(View(first), size), row.bytes.size()) << row.what;
    EXPECT_EQ(view.Open(View(first), size), row.message) << row.what;
    EXPECT_EQ(view.Count(), 5u) << row.what;
    EXPECT_EQ(view.Row(0).name, "ambient_cave.ogg") << row.what;
  }
}

TEST(Open, NoEntriesListsNothing) {
  ArchiveView view;
  const Bytes empty = PakBuilder().Build();
  ASSERT_EQ(OpenLikeThePage(view, empty), "");
  EXPECT_EQ(view.Count(), 0u);
  EXPECT_TRUE(view.Inspected());
  EXPECT_TRUE(view.PendingReads(8).empty());
  EXPECT_TRUE(view.ZipPlan({}).empty());
}

TEST(Filter, SubstringIgnoresCaseGlobDoesNot) {
  PakBuilder b;
  for (const char* n : {"Theme_A.ogg", "theme_b.ogg", "battle.ogg", "chime.wav", "caf\xe9.wav"}) b.Add(n, OggData(20, 1));
  const Bytes file = b.Build();
  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file), "");
  const std::pair<const char*, std::vector<uint32_t>> rows[] = {
      {"", {0, 1, 2, 3, 4}},       {"THEME", {0, 1}},   {"theme*", {1}},  {"*.wav", {3, 4}},
      {"?heme_?.ogg", {0, 1}},     {"caf\xc3\xa9", {4}}, {"caf?.wav", {4}}, {"nothing", {}},
  };
  for (const auto& [pattern, want] : rows) EXPECT_EQ(view.Filter(pattern), want) << pattern;
}

// The zip's names are the files `pakx extract --rename` writes into an
// empty folder, entry for entry (told apart by their bytes).
TEST(ZipPlan, NamesAreThoseOfPakxExtractRename) {
  PakBuilder b;
  const std::vector<std::pair<std::string, Bytes>> entries = {
      {"a.ogg", OggData(30, 1)},  {"a.ogg", OggData(30, 2)},  {"a_1.ogg", OggData(30, 3)},
      {"a", OggData(30, 4)},      {"CON", PlainData(30, 5)},  {"../up", WavData(30, 6)},
      {"", PlainData(30, 7)},     {"", PlainData(30, 8)},     {"x.wav", OggData(30, 9)},
      {"x.wav.ogg", OggData(30, 10)}, {"dots...", PlainData(30, 11)}, {"dots", PlainData(30, 12)},
  };
  for (const auto& [name, data] : entries) b.Add(name, data);
  b.Add(EntrySpec{"a.ogg", {}, {}, 10, 0x7FFFFFF0});  // bad: left out
  const Bytes file = b.Build();
  paktest::TempDir tmp;
  paktest::WriteFile(tmp.File("a.pak"), file);
  const pakxtest::Result r = pakxtest::RunPakx({"extract", tmp.File("a.pak"), "-o", tmp.File("out"), "--rename", "-q"});
  ASSERT_EQ(r.exitCode, 1) << r.err;  // the bad entry

  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file), "");
  Inspect(view, file, 8, Order::AsAsked);
  std::vector<uint32_t> all(view.Count());
  for (uint32_t p = 0; p < all.size(); ++p) all[p] = p;
  const std::vector<ArchiveView::ZipItem> plan = view.ZipPlan(all);
  ASSERT_EQ(plan.size(), entries.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    EXPECT_EQ(plan[k].position, k);
    EXPECT_EQ(pakxtest::ReadUtf8Path(tmp.File("out/" + plan[k].name)), entries[k].second)
        << "entry " << k << " as " << plan[k].name;
  }
  EXPECT_EQ(pakxtest::FilesIn(tmp.File("out")).size(), plan.size());
}

// Names alike but for case would overwrite each other when the zip is
// unpacked on Windows or macOS, so they are told apart here too.
TEST(ZipPlan, NamesDifferingOnlyInCaseGetNumbers) {
  PakBuilder b;
  for (const char* n : {"Theme.ogg", "theme.ogg", "THEME.OGG", "theme_1.ogg"}) b.Add(n, OggData(20, 1));
  for (const char* n : {"CAF\xc9.wav", "caf\xe9.wav"}) b.Add(n, WavData(20, 1));  // Windows-1252
  const Bytes file = b.Build();
  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file), "");
  Inspect(view, file, 8, Order::AsAsked);
  std::vector<std::string> names;
  for (const auto& item : view.ZipPlan({3, 0, 1, 2, 4, 5})) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"theme_1.ogg", "Theme.ogg", "theme_2.ogg", "THEME_3.OGG", "CAF\xc3\x89.wav",
                                             "caf\xc3\xa9_1.wav"}));
}

// Beyond Latin letters: DOS-437's capital and small sigma and phi are case
// twins too.
TEST(ZipPlan, GreekCaseTwinsOfDos437GetNumbers) {
  PakBuilder b;
  for (const char* n : {"\xE4.ogg", "\xE5.ogg", "\xE8.ogg", "\xED.ogg"}) b.Add(n, OggData(20, 1));
  const Bytes file = b.Build();
  ArchiveView view;
  ASSERT_EQ(OpenLikeThePage(view, file, libpak::CodePage::Dos437), "");
  Inspect(view, file, 8, Order::AsAsked);
  std::vector<std::string> names;
  for (const auto& item : view.ZipPlan({0, 1, 2, 3})) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"\xCE\xA3.ogg", "\xCF\x83_1.ogg", "\xCE\xA6.ogg", "\xCF\x86_1.ogg"}));
}

}  // namespace
}  // namespace gmeweb
