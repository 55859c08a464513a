// `pakx rebuild`: the archive written again with every entry's data packed
// right after the directory, in directory order. Header and slots keep
// every byte but the fields that place the data; bytes that belong to no
// entry are dropped, after they are named.
#include <algorithm>
#include <cerrno>
#include <map>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/check.h"
#include "libpak/directory.h"
#include "libpak/pak_format.h"
#include "pakx/archive_file.h"
#include "pakx/interrupt.h"
#include "pakx/io.h"
#include "pakx/mod_file.h"
#include "pakx/report.h"
#include "pakx/restore.h"
#include "pakx/rewrite.h"

namespace pakx {

namespace {

// A run of data that moves as one: an entry's range and every range
// inside it.
struct Block {
  uint64_t from = 0, to = 0;
  uint32_t first = 0;  // the first entry, in directory order, whose data lies in it
  uint64_t at = 0;     // where it goes
};

std::string Range(uint64_t from, uint64_t to) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + " (" + Amount(to - from) + ")";
}

}  // namespace

int RunRebuild(const RebuildOptions& o) {
  io::Io& io = io::Current();
  ArchiveLock lock(io);
  ArchiveFile a;
  io::FileStamp stamp;
  if (const int code = OpenToChange(o.archive, o.wait, o.dryRun, &lock, &a, &stamp)) return code;
  if (const int code = CheckNewOutput(io, o.output)) return code;
  const Directory& dir = a.dir;
  // The slots, and the slot after the last when no data lies in it: its
  // DataOffset is what a derived size of the last entry reads, and the
  // data after it keeps its place (and alignment) up to the first dead run.
  // Else as much of that slot as is free: its DataOffset, or nothing.
  const uint64_t slotsEnd = libpak::kDirectoryOffset + uint64_t(libpak::kEntrySize) * dir.entries.size();
  auto unclaimed = [&](uint64_t to) {
    if (to > dir.fileSize) return false;
    for (const Entry& e : dir.entries)
      if (e.size > 0 && EntryDefect(e, dir.fileSize).empty() && uint64_t(e.offset) < to && e.End() > int64_t(slotsEnd))
        return false;
    return true;
  };
  const uint64_t slotAfter = slotsEnd + libpak::kEntrySize, extent = DirectoryExtent(dir.entryCount);
  const uint64_t keptEnd = unclaimed(slotAfter) ? slotAfter : unclaimed(extent) ? extent : slotsEnd;
  std::vector<std::string> problems;
  for (const Entry& e : dir.entries) {
    if (const std::string defect = EntryDefect(e, dir.fileSize); !defect.empty()) {
      problems.push_back(EntryLabel(e, o.codePage) + " is damaged (" + defect +
                         "); rebuild keeps every entry and cannot tell where its data is");
    } else if (e.size > 0 && uint64_t(e.offset) < slotsEnd) {
      problems.push_back(EntryLabel(e, o.codePage) + "'s data lies over the directory (from byte " +
                         std::to_string(e.offset) + "); rebuild would move one of them");
    } else if (e.storedSize == 0 && e.size == 0 && dir.entries.size() > 0) {
      // Size derived as 0 from the next slot: stays so only where the next
      // entry's data starts at the same byte, which packing cannot promise.
      if (e.index + 1 < dir.entries.size() && dir.entries[e.index + 1].offset == e.offset) continue;
      problems.push_back(EntryLabel(e, o.codePage) + " has size 0 by its next entry's offset; a size of 0 cannot "
                         "be stored (0 means \"derived\"), so rebuild cannot move it");
    }
  }
  // Blocks: sorted by start, longest first; a range inside the block before
  // it joins it, one that starts inside and ends past it is refused.
  std::vector<uint32_t> byStart;
  for (const Entry& e : dir.entries)
    if (e.size > 0 && problems.empty()) byStart.push_back(e.index);
  std::sort(byStart.begin(), byStart.end(), [&](uint32_t x, uint32_t y) {
    const Entry &a1 = dir.entries[x], &b1 = dir.entries[y];
    return a1.offset != b1.offset ? a1.offset < b1.offset : a1.End() != b1.End() ? a1.End() > b1.End() : x < y;
  });
  std::vector<Block> blocks;
  std::vector<std::size_t> blockOf(dir.entries.size(), SIZE_MAX);
  std::vector<uint32_t> holder;  // per block: the entry whose range it is
  for (const uint32_t i : byStart) {
    const Entry& e = dir.entries[i];
    const uint64_t from = uint64_t(e.offset), to = uint64_t(e.End());
    if (!blocks.empty() && from < blocks.back().to) {
      if (to > blocks.back().to) {
        problems.push_back(EntryLabel(e, o.codePage) + " and " + EntryLabel(dir.entries[holder.back()], o.codePage) +
                           " overlap without one holding the other; rebuild cannot keep both as they are");
        continue;
      }
      blockOf[i] = blocks.size() - 1;
      blocks.back().first = std::min(blocks.back().first, i);
      continue;
    }
    blockOf[i] = blocks.size();
    blocks.push_back({from, to, i, 0});
    holder.push_back(i);
  }
  if (!problems.empty()) {
    for (const std::string& p : problems) Error(p);
    Error("nothing was changed");
    return kExitPartial;
  }
  // Dead bytes: after the kept start, in no block.
  std::vector<std::pair<uint64_t, uint64_t>> dead;
  uint64_t cursor = keptEnd, deadTotal = 0;
  for (const Block& b : blocks) {
    if (b.from > cursor) dead.emplace_back(cursor, b.from);
    cursor = std::max(cursor, b.to);
  }
  if (dir.fileSize > cursor) dead.emplace_back(cursor, dir.fileSize);
  for (const auto& [from, to] : dead) deadTotal += to - from;
  // Packed in the order of their first entries.
  std::vector<std::size_t> order(blocks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return blocks[x].first < blocks[y].first; });
  uint64_t at = keptEnd;
  bool moved = false;
  for (const std::size_t k : order) {
    blocks[k].at = at;
    moved = moved || blocks[k].at != blocks[k].from;
    at += blocks[k].to - blocks[k].from;
  }
  const uint64_t newSize = at;
  // The fields that change: DataOffset of every moved entry, and StoredSize
  // of an entry whose size was derived from the next slot's offset.
  std::map<uint64_t, uint32_t> fields;
  std::size_t stored = 0, shared = 0;
  std::map<std::pair<int32_t, int32_t>, int> ranges;
  for (const Entry& e : dir.entries) {
    const uint64_t slot = libpak::kDirectoryOffset + uint64_t(libpak::kEntrySize) * e.index;
    uint64_t newOffset = uint64_t(e.offset);
    if (blockOf[e.index] != SIZE_MAX) {
      const Block& b = blocks[blockOf[e.index]];
      newOffset = b.at + (uint64_t(e.offset) - b.from);
      if (++ranges[{e.offset, e.size}] == 2) ++shared;
    } else if (e.size == 0 && e.storedSize == 0 && e.index + 1 < dir.entries.size()) {
      // Derived 0: it follows the next entry's data (checked above).
      const Entry& next = dir.entries[e.index + 1];
      if (blockOf[next.index] != SIZE_MAX) {
        const Block& b = blocks[blockOf[next.index]];
        newOffset = b.at + (uint64_t(next.offset) - b.from);
      }
    }
    if (newOffset != uint64_t(e.offset)) fields[slot + libpak::kDataOffsetOffset] = static_cast<uint32_t>(newOffset);
    if (e.storedSize == 0 && e.size > 0 && moved) {
      fields[slot + libpak::kStoredSizeOffset] = static_cast<uint32_t>(e.size);
      ++stored;
    }
  }
  Output out;
  if (deadTotal == 0 && !moved) {
    out.Put("'" + o.archive + "' is packed already: every byte after its directory belongs to an entry; nothing "
            "was written\n");
    return out.Flush() == 0 ? kExitOk : kExitPartial;
  }
  std::string where;
  for (std::size_t i = 0; i < dead.size() && i < 8; ++i) where += (i ? ", " : "") + Range(dead[i].first, dead[i].second);
  if (dead.size() > 8) where += " and " + std::to_string(dead.size() - 8) + " more";
  const std::string deadLine =
      deadTotal == 0 ? "no byte belongs to no entry; the data is put in directory order"
                     : Amount(deadTotal) + " (" + std::to_string(deadTotal) + " bytes) in " +
                           std::to_string(dead.size()) + (dead.size() == 1 ? " run" : " runs") +
                           " belong to no entry: " + where;
  if (o.dryRun) {
    out.Put(deadLine + "\n");
    if (shared) out.Put(std::to_string(shared) + " entries share another's data, and would still\n");
    out.Put("dry run: '" + (o.output.empty() ? o.archive : o.output) + "' would have " + std::to_string(newSize) +
            " bytes, not " + std::to_string(dir.fileSize) + "; nothing was written\n");
    return out.Flush() == 0 ? kExitOk : kExitPartial;
  }
  // Said before anything is written, as the user should know it first.
  out.Put(deadLine + (deadTotal ? "; they are dropped\n" : "\n"));
  out.Flush();
  RewriteInput in;
  in.archive = &a;
  in.stamp = stamp;
  in.stamped = true;
  const std::vector<ReplacementFile> noFiles;
  in.files = &noFiles;
  uint64_t copied = 0;
  for (const auto& [pos, value] : fields) {
    if (pos > copied) in.pieces.push_back(Piece::OldRange(copied, pos - copied));
    std::vector<unsigned char> field(4);
    libpak::WriteU32LE(field.data(), value);
    in.pieces.push_back(Piece::NewBytes(std::move(field)));
    copied = pos + 4;
  }
  if (copied < keptEnd) in.pieces.push_back(Piece::OldRange(copied, keptEnd - copied));
  for (const std::size_t k : order) in.pieces.push_back(Piece::OldRange(blocks[k].from, blocks[k].to - blocks[k].from));
  RewriteTarget target;
  target.output = o.output;
  target.backup = o.backup;
  std::vector<std::string> notes;
  const int written = WriteRewrite(in, target, &notes);
  if (written != kExitOk) return written;
  if (shared) out.Put(std::to_string(shared) + " entries share another's data, and still do\n");
  if (stored) out.Put(std::to_string(stored) + " entries had a size derived from the next entry's offset; it is "
                      "stored now\n");
  for (const std::string& n : notes) out.Put(n + "\n");
  out.Put("wrote '" + (o.output.empty() ? o.archive : o.output) + "' (" + std::to_string(newSize) + " bytes, was " +
          std::to_string(dir.fileSize) + ")\n");
  return out.Flush() == 0 ? kExitOk : kExitPartial;
}

}  // namespace pakx
