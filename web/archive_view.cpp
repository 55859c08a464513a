#include "web/archive_view.h"

#include <algorithm>
#include <cstdio>

#include "libpak/check.h"
#include "libpak/select.h"
#include "web/save_names.h"

namespace gmeweb {

namespace {

using pakx::ContentType;

// The same first read as pakx's: real directories fit in it.
constexpr uint64_t kFirstRead = 64 * 1024;
// Heads and tails close together come in one window; a wider gap costs
// more to read than a window of its own.
constexpr uint64_t kWindow = 1u << 20;
constexpr uint64_t kMaxGap = 64u << 10;

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool Contains(ByteRange outer, ByteRange inner) { return inner.start >= outer.start && inner.end <= outer.end; }

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

uint64_t ArchiveView::FirstRead(uint64_t fileSize) { return std::min(fileSize, kFirstRead); }

uint64_t ArchiveView::DirectoryBytes(std::span<const unsigned char> prefix, uint64_t fileSize) {
  if (prefix.size() < pak::kHeaderSize) return 0;
  const pak::PakHeader header = pak::DecodeHeader(prefix.data());
  const uint64_t extent = pakx::DirectoryExtent(header.EntryCount);
  if (!pak::HasSignature(header) || extent == 0 || extent > kMaxDirectoryBytes) return 0;
  return std::min(extent, fileSize);
}

std::string ArchiveView::Open(std::span<const unsigned char> prefix, uint64_t fileSize, pakx::CodePage cp) {
  if (fileSize < pak::kHeaderSize)
    return "the file is " + Bytes(fileSize) + " long, shorter than the " + std::to_string(pak::kHeaderSize) +
           "-byte header of a pak file";
  pakx::Directory dir = pakx::ParseDirectory(prefix, fileSize);
  if (!dir.isPak) return "not a pak file: it does not begin with \"pak \"";
  if (!dir.problems.empty()) {
    std::string all;
    for (const std::string& p : dir.problems) all += (all.empty() ? "" : "; ") + p;
    return all;
  }
  if (pakx::DirectoryExtent(dir.entryCount) > kMaxDirectoryBytes)
    return "the directory of " + std::to_string(dir.entryCount) + " entries is larger than this page can hold (" +
           std::to_string((kMaxDirectoryBytes - pakx::DirectoryExtent(0)) / pak::kEntrySize) + " entries)";
  if (dir.entries.size() != static_cast<std::size_t>(dir.entryCount))
    return "the directory could not be read whole";

  dir_ = std::move(dir);
  cp_ = cp;
  names_.clear();
  names_.reserve(dir_.entries.size());
  for (const pakx::Entry& e : dir_.entries) names_.push_back(pakx::DecodeName(e.RawName(), cp));
  info_.assign(dir_.entries.size(), Info{});
  readErrors_.clear();
  outstanding_.clear();
  queue_.clear();
  queued_ = 0;
  unfinished_ = dir_.entries.size();
  for (uint32_t p = 0; p < info_.size(); ++p) {
    const ByteRange w = Want(p);
    if (w.start >= w.end) {
      info_[p].known = true;  // nothing to read: no content, so data
      Finish(p);
    }
  }
  return "";
}

uint64_t ArchiveView::GoodBytes() const {
  uint64_t sum = 0;
  for (uint32_t p = 0; p < Count(); ++p)
    if (Usable(p)) sum += static_cast<uint64_t>(dir_.entries[p].size);
  return sum;
}

bool ArchiveView::Usable(uint32_t position) const {
  return dir_.entries[position].InFile(dir_.fileSize) && !readErrors_.count(position);
}

bool ArchiveView::Playable(uint32_t position) const {
  const Info& i = info_[position];
  return Usable(position) && i.known && static_cast<ContentType>(i.type) != ContentType::Data;
}

ByteRange ArchiveView::Data(uint32_t position) const {
  const pakx::Entry& e = dir_.entries[position];
  if (!e.InFile(dir_.fileSize)) return {};
  return {static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.End())};
}

std::string ArchiveView::SaveName(uint32_t position) const {
  return gmeweb::SaveName(dir_.entries[position], Type(position), cp_);
}

RowText ArchiveView::Row(uint32_t position) const {
  const pakx::Entry& e = dir_.entries[position];
  const Info& i = info_[position];
  RowText r;
  r.index = e.index;
  r.name = pakx::Printable(names_[position]);
  if (i.known) r.type = std::string(pakx::TypeName(static_cast<ContentType>(i.type)));
  r.size = e.sizeKnown ? static_cast<double>(e.size) : 0;
  r.sizeKnown = e.sizeKnown;
  if (i.hasFormat) {
    r.channels = i.channels;
    r.sampleRate = i.sampleRate;
  }
  if (i.duration >= 0) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", i.duration);
    r.duration = b;
  }
  r.problem = pakx::EntryDefect(e, dir_.fileSize);
  if (r.problem.empty())
    if (auto it = readErrors_.find(position); it != readErrors_.end()) r.problem = it->second;
  return r;
}

std::vector<ArchiveView::ZipItem> ArchiveView::ZipPlan(const std::vector<uint32_t>& positions) const {
  std::vector<NamedEntry> named;
  for (const uint32_t p : positions)
    if (p < Count() && Saveable(p)) named.push_back({p, Type(p)});
  std::vector<std::string> names = UniqueSaveNames(dir_, named, cp_);
  std::vector<ZipItem> items;
  items.reserve(named.size());
  for (std::size_t k = 0; k < named.size(); ++k) items.push_back({named[k].position, std::move(names[k])});
  return items;
}

std::vector<uint32_t> ArchiveView::Filter(const std::string& pattern) const {
  std::vector<uint32_t> out;
  const bool glob = pattern.find_first_of("*?") != std::string::npos;
  const std::string needle = AsciiLower(pattern);
  for (uint32_t p = 0; p < names_.size(); ++p) {
    const bool match = glob ? pakx::GlobMatch(pattern, names_[p])
                            : needle.empty() || AsciiLower(names_[p]).find(needle) != std::string::npos;
    if (match) out.push_back(p);
  }
  return out;
}

ByteRange ArchiveView::Want(uint32_t position) const {
  const pakx::Entry& e = dir_.entries[position];
  switch (info_[position].stage) {
    case Stage::Head: {
      if (!e.sizeKnown || e.size < 0 || e.offset < 0) return {};
      const uint64_t start = static_cast<uint64_t>(e.offset);
      return {start, std::min<uint64_t>({static_cast<uint64_t>(e.End()), dir_.fileSize, start + pakx::kAudioHeadSize})};
    }
    case Stage::Tail:
    case Stage::LongTail: {
      const uint64_t size = static_cast<uint64_t>(e.size);
      const uint64_t want =
          info_[position].stage == Stage::Tail ? pakx::kAudioTailSize : pakx::kOggMaxPage + pakx::kAudioTailSize;
      const uint64_t end = static_cast<uint64_t>(e.End());
      return {end - std::min(size, want), end};
    }
    case Stage::Done: break;
  }
  return {};
}

void ArchiveView::Finish(uint32_t position) {
  info_[position].stage = Stage::Done;
  --unfinished_;
}

// Type and format as pakx list --long finds them, one stage at a time.
void ArchiveView::Advance(uint32_t position, std::span<const unsigned char> bytes) {
  Info& i = info_[position];
  const pakx::Entry& e = dir_.entries[position];
  switch (i.stage) {
    case Stage::Head: {
      const ContentType type = pakx::DetectType(bytes);
      i.type = static_cast<uint8_t>(type);
      i.known = true;
      if (type == ContentType::Data || !e.InFile(dir_.fileSize)) break;
      const std::optional<pakx::AudioFormat> f = type == ContentType::Ogg
                                                     ? pakx::OggVorbisHeader(bytes, &i.serial)
                                                     : pakx::WavFormat(bytes, static_cast<uint64_t>(e.size));
      if (!f) break;
      i.hasFormat = true;
      i.channels = f->channels;
      i.sampleRate = f->sampleRate;
      if (f->durationSeconds) i.duration = *f->durationSeconds;
      if (type == ContentType::Ogg) {
        i.stage = Stage::Tail;
        return;
      }
      break;
    }
    case Stage::Tail:
    case Stage::LongTail: {
      if (const auto granule = pakx::OggLastGranule(bytes, i.serial)) {
        i.duration = static_cast<double>(*granule) / i.sampleRate;
      } else if (i.stage == Stage::Tail && bytes.size() < static_cast<uint64_t>(e.size)) {
        i.stage = Stage::LongTail;  // the last page starts further back
        return;
      }
      break;
    }
    case Stage::Done: return;
  }
  Finish(position);
}

std::vector<ReadRequest> ArchiveView::PendingReads(std::size_t max) {
  std::vector<ReadRequest> out;
  const auto waiting = [&](uint32_t p) { return info_[p].stage != Stage::Done && !info_[p].outstanding; };
  while (out.size() < max) {
    if (queued_ == queue_.size()) {
      // A new round: whatever is left, in file order.
      queue_.clear();
      queued_ = 0;
      for (uint32_t p = 0; p < info_.size(); ++p)
        if (waiting(p)) queue_.push_back(p);
      if (queue_.empty()) break;
      std::vector<uint64_t> starts(info_.size());
      for (const uint32_t p : queue_) starts[p] = Want(p).start;
      std::stable_sort(queue_.begin(), queue_.end(), [&](uint32_t a, uint32_t b) { return starts[a] < starts[b]; });
    }
    Window w;
    while (queued_ < queue_.size()) {
      const uint32_t p = queue_[queued_];
      if (!waiting(p)) {
        ++queued_;
        continue;
      }
      const ByteRange r = Want(p);
      if (!w.positions.empty() &&
          (r.start > w.range.end + kMaxGap || r.start < w.range.start ||
           std::max(r.end, w.range.end) - w.range.start > kWindow))
        break;
      if (w.positions.empty()) w.range = r;
      w.range.end = std::max(w.range.end, r.end);
      w.positions.push_back(p);
      info_[p].outstanding = true;
      ++queued_;
    }
    if (w.positions.empty()) continue;
    w.id = nextId_++;
    out.push_back({w.id, w.range});
    outstanding_.push_back(std::move(w));
  }
  return out;
}

std::vector<ArchiveView::Window>::iterator ArchiveView::FindWindow(uint32_t id) {
  return std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Window& w) { return w.id == id; });
}

void ArchiveView::Feed(uint32_t id, std::span<const unsigned char> bytes) {
  const auto it = FindWindow(id);
  if (it == outstanding_.end()) return;
  const Window w = std::move(*it);
  outstanding_.erase(it);
  const uint64_t start = w.range.start;
  const ByteRange got{start, start + bytes.size()};
  for (const uint32_t p : w.positions) {
    info_[p].outstanding = false;
    for (;;) {
      const ByteRange r = Want(p);
      if (info_[p].stage == Stage::Done) break;
      if (!Contains(got, r)) {
        // Asked for and not there: the file is shorter than it was.
        if (Contains(w.range, r)) {
          readErrors_[p] = "the file ended early: it changed after it was opened";
          Finish(p);
        }
        break;
      }
      Advance(p, bytes.subspan(static_cast<std::size_t>(r.start - start), static_cast<std::size_t>(r.end - r.start)));
    }
  }
}

void ArchiveView::FeedFailed(uint32_t id, const std::string& message) {
  const auto it = FindWindow(id);
  if (it == outstanding_.end()) return;
  for (const uint32_t p : it->positions) {
    info_[p].outstanding = false;
    readErrors_[p] = message;
    Finish(p);
  }
  outstanding_.erase(it);
}

}  // namespace gmeweb
