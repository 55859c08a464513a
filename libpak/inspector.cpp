/*
 * Steps each entry from Head through Tail and at most one LongTail to Done, taking its content
 * type and, where asked, its audio format from bytes the caller supplies. PendingReads groups the
 * ranges of waiting entries into windows; Feed or FeedFailed closes a window by its id and moves
 * its entries on. An entry sits in at most one outstanding window, and Waiting keeps it out of the
 * queue meanwhile. WantAt derives each range from the stage alone, so asking, feeding and Pieces
 * agree.
 */
#include "libpak/inspector.h"

#include <algorithm>

#include "libpak/ogg.h"

namespace libpak {

namespace {

bool Contains(ByteRange outer, ByteRange inner) { return inner.start >= outer.start && inner.end <= outer.end; }

// Ranges that do not meet come back with start past end, 0..10 within 20..30 giving 20..10, so a
// caller must test start < end before using the result.
ByteRange Within(ByteRange r, ByteRange window) {
  return {std::max(r.start, window.start), std::min(r.end, window.end)};
}

}  // namespace

Inspector::Inspector(std::span<const Entry> entries, uint64_t fileSize, Depth depth)
    : entries_(entries), fileSize_(fileSize), depth_(depth), info_(entries.size()) {
  for (uint32_t p = 0; p < info_.size(); ++p) Start(p);
}

Inspector::Inspector(std::span<const Entry> entries, std::span<const uint32_t> positions, uint64_t fileSize,
                     Depth depth)
    : entries_(entries), fileSize_(fileSize), depth_(depth), info_(entries.size()) {
  // A position given twice is started once: after the first time its stage is Head or, when it had
  // nothing to read, typeKnown is set. A second Start would raise unfinished_ with only one Finish
  // to lower it, and Done() would stay false.
  for (const uint32_t p : positions)
    if (p < info_.size() && info_[p].stage == Stage::Done && !info_[p].typeKnown) Start(p);
}

void Inspector::Start(uint32_t position) {
  Info& i = info_[position];
  i.stage = Stage::Head;
  ++unfinished_;
  const ByteRange w = Want(position);
  if (w.start >= w.end) {
    i.typeKnown = true;  // nothing to read: no content, so data
    Finish(position);
  }
}

std::optional<AudioFormat> Inspector::Format(uint32_t position) const {
  const Info& i = info_[position];
  if (!i.hasFormat) return std::nullopt;
  AudioFormat f;
  f.channels = i.channels;
  f.sampleRate = i.sampleRate;
  if (i.duration >= 0) f.durationSeconds = i.duration;
  return f;
}

ByteRange Inspector::WantAt(uint32_t position, Stage stage) const {
  const Entry& e = entries_[position];
  switch (stage) {
    case Stage::Head: {
      if (!e.sizeKnown || e.size < 0 || e.offset < 0) return {};
      const uint64_t start = static_cast<uint64_t>(e.offset);
      const uint64_t head = depth_ == Depth::Format ? kAudioHeadSize : kTypeProbeSize;
      // Clipped to the entry and to the file. An entry that starts at or past the end of the file
      // gets an empty range, which Start takes as no content.
      return {start, std::min<uint64_t>({static_cast<uint64_t>(e.End()), fileSize_, start + head})};
    }
    case Stage::Tail:
    case Stage::LongTail: {
      // Only entries in the file get this far.
      const uint64_t size = static_cast<uint64_t>(e.size);
      const uint64_t want = stage == Stage::Tail ? kAudioTailSize : kOggMaxPage + kAudioTailSize;
      const uint64_t end = static_cast<uint64_t>(e.End());
      return {end - std::min(size, want), end};
    }
    case Stage::Done: break;
  }
  return {};
}

ByteRange Inspector::Want(uint32_t position) const { return WantAt(position, info_[position].stage); }

void Inspector::Finish(uint32_t position) {
  info_[position].stage = Stage::Done;
  --unfinished_;
}

void Inspector::Advance(uint32_t position, std::span<const unsigned char> bytes) {
  switch (info_[position].stage) {
    case Stage::Head: AdvanceHead(position, bytes); return;
    case Stage::Tail:
    case Stage::LongTail: AdvanceTail(position, bytes); return;
    case Stage::Done: return;
  }
}

// The type; then the format, and for an Ogg stream a tail to read.
void Inspector::AdvanceHead(uint32_t position, std::span<const unsigned char> bytes) {
  Info& i = info_[position];
  const Entry& e = entries_[position];
  const ContentType type = DetectType(bytes);
  i.type = static_cast<uint8_t>(type);
  i.typeKnown = true;
  if (depth_ == Depth::Type || type == ContentType::Data || !e.InFile(fileSize_)) return Finish(position);
  const std::optional<AudioFormat> f = type == ContentType::Ogg
                                           ? OggVorbisHeader(bytes, &i.serial)
                                           : WavFormat(bytes, static_cast<uint64_t>(e.size));
  if (!f) return Finish(position);
  i.hasFormat = true;
  i.channels = f->channels;
  i.sampleRate = f->sampleRate;
  if (f->durationSeconds) i.duration = *f->durationSeconds;
  if (type != ContentType::Ogg) return Finish(position);
  // Feed goes on at once when its window already holds the tail; otherwise the entry waits for the
  // next round.
  i.stage = Stage::Tail;
}

// The duration from the last page; a longer tail once when it starts
// further back.
void Inspector::AdvanceTail(uint32_t position, std::span<const unsigned char> bytes) {
  Info& i = info_[position];
  if (const std::optional<uint64_t> granule = OggLastGranule(bytes, i.serial)) {
    if (const std::optional<double> d = TrackDuration(static_cast<double>(*granule) / i.sampleRate)) i.duration = *d;
  } else if (i.stage == Stage::Tail && bytes.size() < static_cast<uint64_t>(entries_[position].size)) {
    // A longer tail is tried only when part of the entry is still unread. LongTail ends in Finish
    // whatever it finds, so the duration may stay unknown.
    i.stage = Stage::LongTail;
    return;
  }
  Finish(position);
}

bool Inspector::Waiting(uint32_t position) const {
  return info_[position].stage != Stage::Done && !info_[position].outstanding;
}

// A new round: whatever is left, in file order.
void Inspector::StartRound() {
  queue_.clear();
  queued_ = 0;
  for (uint32_t p = 0; p < info_.size(); ++p)
    if (Waiting(p)) queue_.push_back(p);
  std::vector<uint64_t> starts(info_.size());
  for (const uint32_t p : queue_) starts[p] = Want(p).start;
  std::stable_sort(queue_.begin(), queue_.end(), [&](uint32_t a, uint32_t b) { return starts[a] < starts[b]; });
}

std::optional<Inspector::Window> Inspector::NextWindow() {
  Window w;
  while (queued_ < queue_.size()) {
    const uint32_t p = queue_[queued_];
    if (!Waiting(p)) {
      ++queued_;
      continue;
    }
    const ByteRange r = Want(p);
    // A range joins while it starts no more than kMaxReadGap past the window's end and the whole
    // stays within kReadWindow: with the window ending at 10000, a start at 75536 joins and 75537
    // does not. The first range is taken whatever its length. On break queued_ still points at p,
    // so the next call opens a window with it.
    if (!w.positions.empty() && (r.start > w.range.end + kMaxReadGap || r.start < w.range.start ||
                                 std::max(r.end, w.range.end) - w.range.start > kReadWindow))
      break;
    if (w.positions.empty()) w.range = r;
    w.range.end = std::max(w.range.end, r.end);
    w.positions.push_back(p);
    info_[p].outstanding = true;
    ++queued_;
  }
  if (w.positions.empty()) return std::nullopt;
  w.id = nextId_++;
  return w;
}

std::vector<ReadRequest> Inspector::PendingReads(std::size_t max) {
  std::vector<ReadRequest> out;
  while (out.size() < max) {
    std::optional<Window> w = NextWindow();
    if (!w) {
      // The round is used up, but entries may have moved to a later stage since it began. If the
      // new round is empty too, the rest are done or outstanding, so an empty result does not mean
      // Done().
      StartRound();
      w = NextWindow();
      if (!w) break;
    }
    out.push_back({w->id, w->range});
    outstanding_.push_back(std::move(*w));
  }
  return out;
}

std::vector<Inspector::Window>::iterator Inspector::FindWindow(uint32_t id) {
  return std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Window& w) { return w.id == id; });
}

std::vector<Inspector::Window>::const_iterator Inspector::FindWindow(uint32_t id) const {
  return std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Window& w) { return w.id == id; });
}

std::vector<ByteRange> Inspector::Pieces(uint32_t id) const {
  std::vector<ByteRange> out;
  const auto it = FindWindow(id);
  if (it == outstanding_.end()) return out;
  for (const uint32_t p : it->positions) {
    // This stage and every one that may follow it while the window is fed.
    const Stage from = info_[p].stage;
    // Tails are listed before it is known whether the entry is an Ogg stream, since Feed may reach
    // them within this same window.
    const Stage last = depth_ == Depth::Format && entries_[p].InFile(fileSize_) ? Stage::LongTail : Stage::Head;
    for (Stage s = from; s <= last; s = static_cast<Stage>(static_cast<uint8_t>(s) + 1)) {
      const ByteRange r = Within(WantAt(p, s), it->range);
      if (r.start < r.end) out.push_back(r);
    }
  }
  return out;
}

void Inspector::Feed(uint32_t id, std::span<const unsigned char> bytes) {
  const auto it = FindWindow(id);
  if (it == outstanding_.end()) return;
  // Taken out before its entries advance, so the id is spent and feeding it twice does nothing.
  const Window w = std::move(*it);
  outstanding_.erase(it);
  const uint64_t start = w.range.start;
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(w.range.end - start)));
  const ByteRange got{start, start + bytes.size()};
  for (const uint32_t p : w.positions) {
    info_[p].outstanding = false;
    // As many stages as the window holds.
    while (info_[p].stage != Stage::Done) {
      const ByteRange r = Want(p);
      // A range can be missing for two reasons. Window 1000..1500 fed with 300 bytes gives got
      // 1000..1300: a want of 1400..1500 lay in the window, so the file ended early; a tail at
      // 9000 was not part of it, so the entry keeps its stage and waits for the next round.
      if (!Contains(got, r)) {
        // Asked for and not there: the file is shorter than it was.
        if (Contains(w.range, r)) {
          info_[p].endedEarly = true;
          Finish(p);
        }
        break;
      }
      Advance(p, bytes.subspan(static_cast<std::size_t>(r.start - start), static_cast<std::size_t>(r.end - r.start)));
    }
  }
}

std::vector<uint32_t> Inspector::FeedFailed(uint32_t id) {
  const auto it = FindWindow(id);
  if (it == outstanding_.end()) return {};
  std::vector<uint32_t> positions = std::move(it->positions);
  outstanding_.erase(it);
  for (const uint32_t p : positions) {
    info_[p].outstanding = false;
    // What earlier stages found stays: an entry whose tail could not be read keeps its type,
    // channels and rate.
    info_[p].failed = true;
    Finish(p);
  }
  return positions;
}

}  // namespace libpak
