// Zips put together from the writer's pieces and the entries' bytes, the
// way the page does, read back by Info-ZIP's unzip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "tests/support/pakx_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "web/archive_view.h"
#include "web/stored_zip.h"

namespace gmeweb {
namespace {

using paktest::Bytes;
using paktest::PakBuilder;
using paktest::OggData;
using paktest::WavData;

// The span does not own the text, so the string must outlive it. A temporary lasts until the end
// of the full expression, long enough for a direct call.
std::span<const unsigned char> View(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct ShellRun {
  int code;
  std::string out;
};
// Standard error is merged into the output, so a failed check can print unzip's complaint. The
// code is the raw status from pclose: 0 for success, but 256 for exit code 1, and -1 when the
// shell could not be started.
ShellRun Shell(const std::string& command) {
  ShellRun r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.code = pclose(p);
  return r;
}
// Enough for names without a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(Crc32, KnownValueAndAnySplitGiveTheSame) {
  // The published check value of CRC-32 for these nine digits.
  EXPECT_EQ(Crc32(0, View("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, View("")), 0u);
  const Bytes data = paktest::Pattern(100'003, 5);
  const uint32_t whole = Crc32(0, {data.data(), data.size()});
  // A fixed seed makes each run try the same splits.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size();) {
      // Pieces are 0 to 4999 bytes long. An empty piece must leave the checksum unchanged, and the
      // last is cut to what remains.
      const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 5000);
      crc = Crc32(crc, {data.data() + at, n});
      at += n;
    }
    EXPECT_EQ(crc, whole);
  }
}

TEST(DosTime, FieldsAndLimits) {
  const DosTime t = ToDosTime(2026, 12, 18, 13, 45, 59);
  // The year counts from 1980, so 2026 is 46, with the month above five bits of day: 23552 + 384 +
  // 18 = 23954.
  EXPECT_EQ(t.date, (46 << 9) | (12 << 5) | 18);
  // Seconds are stored in steps of two, so 59 becomes 29 and the odd second is lost.
  EXPECT_EQ(t.time, (13 << 11) | (45 << 5) | 29);
  // 0x21 is year 0, month 1, day 1: 32 + 1.
  EXPECT_EQ(ToDosTime(1970, 1, 1, 0, 0, 0).date, 0x21);  // before 1980: its first day
}

class Zip : public ::testing::TestWithParam<bool> {};

// Every usable entry, under the plan's names, byte for byte, with a
// checksum unzip accepts; with the zip64 records forced too.
TEST_P(Zip, UnzipAcceptsEveryMemberAndItsBytes) {
  PakBuilder b;
  // The repeated name must get a suffix, the byte 0xe9 must come out as UTF-8, and the angle
  // brackets must be replaced.
  b.Add("theme.ogg", OggData(70'000, 1)).Add("theme.ogg", OggData(10, 2)).Add("caf\xe9 <b>", WavData(3000, 3));
  // Its offset lies far past the end of this small file, so the plan must leave it out.
  b.Add(paktest::EntrySpec{"bad", {}, {}, 100, 0x7FFFFF00});
  b.Add("empty", {});  // last: its size derives from the end of the data, 0
  const Bytes file = b.Build();
  ArchiveView view;
  ASSERT_EQ(view.Open({file.data(), file.size()}, file.size()), "");
  // Opening alone is not enough: the view asks for byte ranges and is fed them until it has
  // inspected the entries.
  while (!view.Inspected())
    for (const ReadRequest& r : view.PendingReads(8))
      view.Feed(r.id, {file.data() + r.range.start, static_cast<std::size_t>(r.range.end - r.range.start)});

  const auto plan = view.ZipPlan({0, 1, 2, 3, 4});
  // Five rows were asked for; "bad" is the one missing.
  ASSERT_EQ(plan.size(), 4u);
  StoredZip zip(ToDosTime(2026, 1, 2, 3, 4, 5), GetParam());
  std::string out;
  for (const auto& item : plan) {
    const ByteRange r = view.Data(item.position);
    const std::span<const unsigned char> data{file.data() + r.start, static_cast<std::size_t>(r.end - r.start)};
    // In pieces, as the page streams it.
    uint32_t crc = 0;
    // Each piece continues from the checksum so far. The minimum is needed because subspan must
    // not reach past the end.
    for (std::size_t at = 0; at < data.size(); at += 4096) crc = Crc32(crc, data.subspan(at, std::min<std::size_t>(4096, data.size() - at)));
    // Member takes the checksum and size, so both are worked out before the bytes are appended.
    // The data must follow directly.
    out += zip.Member(item.name, crc, static_cast<uint32_t>(data.size()));
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  out += zip.Finish();
  // The writer counts the data it never sees, from the sizes given to Member. A mismatch would
  // mean wrong offsets in the zip.
  EXPECT_EQ(zip.Size(), out.size());

  paktest::TempDir tmp;
  const std::string path = tmp.File("all.zip");
  paktest::WriteFile(path, Bytes(out.begin(), out.end()));
  const ShellRun test = Shell("unzip -tq " + Quote(path));
  EXPECT_EQ(test.code, 0) << test.out;
  // Lists the members in the order they were added, with the names in their final form.
  EXPECT_EQ(Shell("unzip -Z1 " + Quote(path)).out, "theme.ogg\ntheme_1.ogg\ncaf\xc3\xa9 _b_.wav\nempty\n");
  for (const auto& item : plan) {
    const ByteRange r = view.Data(item.position);
    const std::string want(file.begin() + r.start, file.begin() + r.end);
    EXPECT_EQ(Shell("unzip -p " + Quote(path) + " " + Quote(item.name)).out, want) << item.name;
  }
  const ShellRun details = Shell("unzip -Zv " + Quote(path));
  EXPECT_NE(details.out.find("compression method:                             none (stored)"), std::string::npos);
  // The time was given as 03:04:05; two-second steps bring it back as 04.
  EXPECT_NE(details.out.find("2026 Jan 2 03:04:04"), std::string::npos) << details.out;
}

// Runs the test twice: false leaves zip64 records to need, true forces them even for this small
// zip.
INSTANTIATE_TEST_SUITE_P(Zip64, Zip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "forced" : "as_needed"; });

// Entries sharing their data can make a zip of more than 4 GiB: members
// past 4 GiB are found through their zip64 offsets. The big members are
// holes of a sparse file; only the last, small one is read back.
TEST(Zip, MembersPastFourGibAreFoundThroughZip64) {
  paktest::TempDir tmp;
  const std::string path = tmp.File("big.zip");
  StoredZip zip(ToDosTime(2026, 1, 1, 0, 0, 0));
  std::fstream f(path, std::ios::out | std::ios::binary | std::ios::trunc);
  // Three such members make 6442450941 bytes, past the 4294967296 of 4 GiB. Two fall just 2 bytes
  // short, so their headers already push the third member's start beyond it.
  const uint32_t big = 0x7FFFFFFF;
  for (int k = 0; k < 3; ++k) {
    // Size includes the data announced but not written, so seeking there leaves a hole where the
    // member's bytes would be.
    f.seekp(static_cast<std::streamoff>(zip.Size()));
    // The checksum 0 is never compared, since these members are only listed.
    const std::string h = zip.Member("big" + std::to_string(k) + ".wav", 0, big);
    f.write(h.data(), static_cast<std::streamsize>(h.size()));
  }
  // Makes sure the last member really starts beyond what a 32-bit offset can hold; otherwise the
  // test would prove nothing.
  ASSERT_GT(zip.Size(), uint64_t{0xFFFFFFFF} + 1);
  const std::string last = "the last one, past 4 GiB";
  f.seekp(static_cast<std::streamoff>(zip.Size()));
  const std::string h = zip.Member("last.ogg", Crc32(0, View(last)), static_cast<uint32_t>(last.size()));
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  f.write(last.data(), static_cast<std::streamsize>(last.size()));
  const std::string end = zip.Finish();
  f.write(end.data(), static_cast<std::streamsize>(end.size()));
  // Closed before unzip runs, so that buffered bytes are in the file.
  f.close();

  const ShellRun list = Shell("unzip -Z1 " + Quote(path));
  EXPECT_EQ(list.out, "big0.wav\nbig1.wav\nbig2.wav\nlast.ogg\n");
  // Reading this member back by name works only if its offset past 4 GiB is right.
  EXPECT_EQ(Shell("unzip -p " + Quote(path) + " last.ogg").out, last);
}

}  // namespace
}  // namespace gmeweb
