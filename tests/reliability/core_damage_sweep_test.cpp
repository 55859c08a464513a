// A valid archive cut at every position and with every header and
// directory bit flipped, run through a whole session of the window
// program: list, then select and save every listed row. Every step must
// end as the bytes on disk say (pak_model.h): a listing ends with 100
// exactly when the cut lies inside the header or inside the first half of
// a listed entry, lookups and copies read only what is there, and nothing
// ever writes to the archive.
#include <gtest/gtest.h>

#include <iostream>

#include "shell/core/handlers.h"
#include "tests/reliability/handler_run.h"
#include "tests/support/damage.h"
#include "tests/support/fault_file_api.h"
#include "tests/support/files.h"
#include "tests/support/pak_builder.h"
#include "tests/support/pak_model.h"
#include "tests/support/temp_dir.h"

namespace reltest {
namespace {

using paktest::Bytes;
using paktest::CopyOf;
using paktest::ExpectedCopy;
using paktest::ExpectedListing;
using paktest::ExpectedLookup;
using paktest::Fault;
using paktest::FaultFileApi;
using paktest::ListingOf;
using paktest::LookupOf;
using paktest::ScopedFileApi;

constexpr int kEntries = 3;
constexpr std::size_t kDirectoryEnd = 32 + 64 * kEntries;
constexpr std::size_t kSlotAfterEnd = kDirectoryEnd + 64;  // holds the last "next" offset
// Far more file calls than a session over this small archive can need.
constexpr std::size_t kCallLimit = 5000;

Bytes Archive() {
  paktest::EntrySpec derived;  // size from the next entry's offset, two chunks
  derived.name = "theme.ogg";
  derived.data = paktest::Pattern(1100, 2);
  derived.storedSize = 0;
  paktest::EntrySpec longName;  // NameLength beyond the 23 stored characters
  longName.name = "the_end_of_all_things.wav";
  longName.data = paktest::Pattern(7, 3);
  longName.nameLength = 40;
  return paktest::PakBuilder().Add("intro.ogg", paktest::Pattern(40, 1)).Add(derived).Add(longName).Build();
}

// Rows an earlier, longer listing left in the window.
const std::vector<std::string> kEarlierRows = {"old0", "old1", "old2", "old3", "old4", "old5"};

class DamageSweep : public ::testing::Test {
 protected:
  // One session over `variant`, counted in `runs`.
  void RunSession(const Bytes& variant) {
    paktest::WriteFile(archive, variant);
    FaultFileApi bounded(Fault::None(), kCallLimit);
    ScopedFileApi installed(bounded);
    Session s;
    s.window.rows = kEarlierRows;

    const ExpectedListing listing = ListingOf(variant);
    const Outcome listed = s.List(archive);
    ++runs;
    EXPECT_EQ(paktest::ReadFile(archive), variant) << "listing changed the archive";
    EXPECT_EQ(s.window.fileSizeText, "Current file size 0");
    if (listing.notPak) {
      EXPECT_FALSE(listed.ended) << listed.report;
      EXPECT_EQ(s.window.messages, std::vector<std::string>{"Not a pak file"});
      EXPECT_EQ(s.window.rows, kEarlierRows);
      EXPECT_EQ(s.window.fileCountText, "0 files in archive");
      return;
    }
    std::vector<std::string> rows = listing.rows;
    if (listing.ends) {
      EXPECT_TRUE(IsFatalReport(listed, listing.code));
      // Rows not reached keep their earlier names.
      for (std::size_t i = rows.size(); i < kEarlierRows.size(); ++i) rows.push_back(kEarlierRows[i]);
    } else {
      EXPECT_FALSE(listed.ended) << listed.report;
    }
    EXPECT_EQ(s.window.rows, rows);
    EXPECT_TRUE(s.window.messages.empty());
    if (variant.size() >= 8) {
      EXPECT_EQ(s.window.fileCountText, std::to_string(listing.entryCount) + " files in archive");
    }
    if (listed.ended) return;

    for (int k = 0; k < static_cast<int>(listing.rows.size()); ++k) {
      SCOPED_TRACE("row " + std::to_string(k));
      const ExpectedLookup lookup = LookupOf(variant, k);
      const Outcome selected = s.Select(k);
      ++runs;
      EXPECT_EQ(paktest::ReadFile(archive), variant) << "lookup changed the archive";
      if (lookup.ends) {
        EXPECT_TRUE(IsFatalReport(selected, lookup.code));
        return;
      }
      EXPECT_FALSE(selected.ended) << selected.report;
      EXPECT_EQ(pak::SelectedEntry.offset, lookup.offset);
      EXPECT_EQ(pak::SelectedEntry.size, lookup.size);
      EXPECT_EQ(s.window.fileSizeText, "Current file size " + std::to_string(lookup.size));
      if (selected.ended) return;

      const ExpectedCopy copy = CopyOf(variant, lookup.offset, lookup.size);
      const Outcome saved = s.Save(output);
      ++runs;
      EXPECT_EQ(paktest::ReadFile(archive), variant) << "save changed the archive";
      if (copy.ends) {
        EXPECT_TRUE(IsFatalReport(saved, copy.code));
        return;
      }
      EXPECT_FALSE(saved.ended) << saved.report;
      EXPECT_EQ(paktest::ReadFile(output), copy.output);
      if (saved.ended) return;
    }
  }

  paktest::TempDir dir;
  const std::string archive = dir.File("02");
  const std::string output = dir.File("out.ogg");
  const Bytes whole = Archive();
  std::size_t runs = 0;
};

TEST_F(DamageSweep, ArchiveCutAtEveryPosition) {
  ASSERT_GT(whole.size(), kSlotAfterEnd);
  std::size_t listingEnds = 0;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Bytes variant = paktest::Cut(whole, cut);
    // The rule stated apart from the model: header, or the first half of
    // the last listed entry (entry k is read up to byte 64 + 64k).
    const bool inListedPart = cut < 8 || cut < 64 + 64 * (kEntries - 1);
    EXPECT_EQ(ListingOf(variant).ends, inListedPart);
    listingEnds += inListedPart;
    RunSession(variant);
  }
  RecordProperty("cut_positions", static_cast<int>(whole.size() + 1));
  std::cout << "[ sweep    ] handlers: " << whole.size() + 1 << " cut positions (0.." << whole.size()
            << ", directory ends at " << kDirectoryEnd << "), " << listingEnds
            << " listings ending with 100, " << runs << " handler runs\n";
}

TEST_F(DamageSweep, EveryHeaderAndDirectoryBitFlipped) {
  const std::size_t flips =
      paktest::ForEachBitFlip(whole, kSlotAfterEnd, [&](std::size_t at, int bit, const Bytes& variant) {
        SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
        RunSession(variant);
      });
  RecordProperty("bit_flips", static_cast<int>(flips));
  std::cout << "[ sweep    ] handlers: " << flips << " bit flips (bytes 0.." << kSlotAfterEnd - 1
            << "), " << runs << " handler runs\n";
}

}  // namespace
}  // namespace reltest
