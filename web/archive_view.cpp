/*
 * Turns bytes the page has already read into a listed archive, doing no file access of its own.
 * FirstRead and DirectoryBytes size the reads that Open needs; Open then replaces the directory,
 * the decoded names and the inspector together. After that, windows from PendingReads come back
 * through Feed or FeedFailed, and what they reveal changes the answers of Usable, Row and ZipPlan.
 * Entries, names, inspector and read errors share one key, the entry's position in the directory.
 */
#include "web/archive_view.h"

#include <algorithm>

#include "libpak/check.h"
#include "libpak/select.h"
#include "web/save_names.h"

namespace gmeweb {

namespace {

using libpak::ContentType;

// The same first read as pakx's: real directories fit in it.
constexpr uint64_t kFirstRead = 64 * 1024;

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 characters stay whole; accented letters
// therefore keep their case.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// A 1,000-byte file gives 1,000; anything above 65,536 bytes gives 65,536.
uint64_t ArchiveView::FirstRead(uint64_t fileSize) { return std::min(fileSize, kFirstRead); }

uint64_t ArchiveView::DirectoryBytes(std::span<const unsigned char> prefix, uint64_t fileSize) {
  if (prefix.size() < libpak::kHeaderSize) return 0;
  const libpak::PakHeader header = libpak::DecodeHeader(prefix.data());
  const uint64_t extent = libpak::DirectoryExtent(header.EntryCount);
  if (!libpak::HasSignature(header) || extent == 0 || extent > kMaxDirectoryBytes) return 0;
  // A header can declare more entries than the file has room for, so the request stops at the
  // file's end.
  return std::min(extent, fileSize);
}

std::string ArchiveView::Open(std::span<const unsigned char> prefix, uint64_t fileSize, libpak::CodePage cp) {
  if (fileSize < libpak::kHeaderSize)
    return "the file is " + Bytes(fileSize) + " long, shorter than the " + std::to_string(libpak::kHeaderSize) +
           "-byte header of a pak file";
  libpak::Directory dir = libpak::ParseDirectory(prefix, fileSize);
  // Tested before the problems, so a file of another kind gets this one reason.
  if (!dir.isPak) return "not a pak file: it does not begin with \"pak \"";
  if (!dir.problems.empty()) {
    std::string all;
    for (const std::string& p : dir.problems) all += (all.empty() ? "" : "; ") + p;
    return all;
  }
  // The extent of zero entries comes off the limit first, so the message counts only whole entries
  // that fit.
  if (libpak::DirectoryExtent(dir.entryCount) > kMaxDirectoryBytes)
    return "the directory of " + std::to_string(dir.entryCount) + " entries is larger than this page can hold (" +
           std::to_string((kMaxDirectoryBytes - libpak::DirectoryExtent(0)) / libpak::kEntrySize) + " entries)";
  if (dir.entries.size() != static_cast<std::size_t>(dir.entryCount))
    return "the directory could not be read whole";

  // Every refusal has returned by now, which keeps an earlier archive intact on failure. The names
  // and the inspector are built from dir_, so it must be assigned first.
  dir_ = std::move(dir);
  cp_ = cp;
  names_.clear();
  names_.reserve(dir_.entries.size());
  for (const libpak::Entry& e : dir_.entries) names_.push_back(libpak::DecodeName(e.RawName(), cp));
  inspector_ = std::make_unique<libpak::Inspector>(dir_.entries, dir_.fileSize, libpak::Inspector::Depth::Format);
  // Keyed by position, old errors would otherwise attach to the new archive's entries.
  readErrors_.clear();
  return "";
}

uint64_t ArchiveView::GoodBytes() const {
  uint64_t sum = 0;
  for (uint32_t p = 0; p < Count(); ++p)
    if (Usable(p)) sum += static_cast<uint64_t>(dir_.entries[p].size);
  return sum;
}

// Can turn from true to false while windows are being read, as failures and early ends come in.
bool ArchiveView::Usable(uint32_t position) const {
  return dir_.entries[position].InFile(dir_.fileSize) && !readErrors_.count(position) &&
         !inspector_->EndedEarly(position);
}

bool ArchiveView::Playable(uint32_t position) const {
  return Usable(position) && inspector_->TypeKnown(position) && Type(position) != ContentType::Data;
}

// Looks only at the entry's place in the file: one with a read error still gets its range.
ByteRange ArchiveView::Data(uint32_t position) const {
  const libpak::Entry& e = dir_.entries[position];
  if (!e.InFile(dir_.fileSize)) return {};
  return {static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.End())};
}

std::string ArchiveView::SaveName(uint32_t position) const {
  // Qualified because the plain name would find this member instead of the free function.
  return gmeweb::SaveName(dir_.entries[position], Type(position), cp_);
}

RowText ArchiveView::Row(uint32_t position) const {
  const libpak::Entry& e = dir_.entries[position];
  RowText r;
  r.index = e.index;
  r.name = libpak::Printable(names_[position]);
  if (inspector_->TypeKnown(position)) r.type = std::string(libpak::TypeName(Type(position)));
  r.size = e.sizeKnown ? static_cast<double>(e.size) : 0;
  r.sizeKnown = e.sizeKnown;
  if (const std::optional<libpak::AudioFormat> f = inspector_->Format(position)) {
    r.channels = f->channels;
    r.sampleRate = f->sampleRate;
    if (f->durationSeconds) {
      r.duration = libpak::LengthSecondsText(*f->durationSeconds);
      r.length = libpak::LengthClockText(*f->durationSeconds);
    }
  }
  // The first reason found wins: a directory defect, then a failed read, then an early end.
  r.problem = libpak::EntryDefect(e, dir_.fileSize);
  if (r.problem.empty())
    if (auto it = readErrors_.find(position); it != readErrors_.end()) r.problem = it->second;
  if (r.problem.empty() && inspector_->EndedEarly(position))
    r.problem = "the file ended early: it changed after it was opened";
  return r;
}

std::vector<ArchiveView::ZipItem> ArchiveView::ZipPlan(const std::vector<uint32_t>& positions) const {
  std::vector<NamedEntry> named;
  // The bounds test must come first, since Saveable indexes the entries unchecked. A position
  // listed twice yields two items.
  for (const uint32_t p : positions)
    if (p < Count() && Saveable(p)) named.push_back({p, Type(p)});
  std::vector<std::string> names = UniqueSaveNames(dir_, named, cp_);
  std::vector<ZipItem> items;
  items.reserve(named.size());
  // Relies on names[k] belonging to named[k].
  for (std::size_t k = 0; k < named.size(); ++k) items.push_back({named[k].position, std::move(names[k])});
  return items;
}

std::vector<uint32_t> ArchiveView::Filter(const std::string& pattern) const {
  std::vector<uint32_t> out;
  const bool glob = pattern.find_first_of("*?") != std::string::npos;
  const std::string needle = AsciiLower(pattern);
  for (uint32_t p = 0; p < names_.size(); ++p) {
    // Plain text is lowercased on both sides, so "OGG" finds "theme.ogg"; a glob is passed on as
    // typed.
    const bool match = glob ? libpak::GlobMatch(pattern, names_[p])
                            : needle.empty() || AsciiLower(names_[p]).find(needle) != std::string::npos;
    if (match) out.push_back(p);
  }
  return out;
}

std::vector<ReadRequest> ArchiveView::PendingReads(std::size_t max) { return inspector_->PendingReads(max); }

void ArchiveView::Feed(uint32_t id, std::span<const unsigned char> bytes) { inspector_->Feed(id, bytes); }

void ArchiveView::FeedFailed(uint32_t id, const std::string& message) {
  // One window may serve several entries; a later failure replaces an entry's earlier message.
  for (const uint32_t p : inspector_->FeedFailed(id)) readErrors_[p] = message;
}

}  // namespace gmeweb
