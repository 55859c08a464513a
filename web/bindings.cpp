// The page's entry points into the archive code. Bytes cross as typed
// arrays, positions and sizes as numbers (exact below 2^53).
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "libpak/album.h"
#include "libpak/audio.h"
#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/names.h"
#include "libpak/preflight.h"
#include "libpak/rewrite_plan.h"
#include "libpak/titles.h"
#include "libpak/track_tags.h"
#include "web/archive_view.h"
#include "web/js_values.h"
#include "web/stored_zip.h"

namespace gmeweb {
namespace {

using emscripten::val;

val Uint8Copy(const std::string& s) {
  return val::global("Uint8Array").new_(emscripten::typed_memory_view(s.size(), reinterpret_cast<const uint8_t*>(s.data())));
}

// Bytes come in through a buffer of the module's own memory: one copy by
// the browser, none byte by byte.
class Inbox {
 public:
  // A view of n bytes to fill; valid until the module's memory next grows.
  val Buffer(double n) {
    bytes_.resize(static_cast<std::size_t>(n));
    return val(emscripten::typed_memory_view(bytes_.size(), bytes_.data()));
  }
  std::span<const unsigned char> Bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

double DirectoryBytes(const Inbox& prefix, double fileSize) {
  return static_cast<double>(ArchiveView::DirectoryBytes(prefix.Bytes(), static_cast<uint64_t>(fileSize)));
}

double FirstRead(double fileSize) { return static_cast<double>(ArchiveView::FirstRead(static_cast<uint64_t>(fileSize))); }

std::string Open(ArchiveView& v, const Inbox& prefix, double fileSize, const std::string& codePage) {
  const auto cp = libpak::ParseCodePage(codePage);
  if (!cp) return "unknown code page '" + codePage + "'";
  return v.Open(prefix.Bytes(), static_cast<uint64_t>(fileSize), *cp);
}

// [id, start, end, id, start, end, ...]
val PendingReads(ArchiveView& v, int max) {
  std::vector<double> flat;
  for (const ReadRequest& r : v.PendingReads(static_cast<std::size_t>(max))) {
    flat.push_back(r.id);
    flat.push_back(static_cast<double>(r.range.start));
    flat.push_back(static_cast<double>(r.range.end));
  }
  return ArrayCopy("Float64Array", flat);
}

void Feed(ArchiveView& v, uint32_t id, const Inbox& in) { v.Feed(id, in.Bytes()); }

val Filter(const ArchiveView& v, const std::string& pattern) { return ArrayCopy("Uint32Array", v.Filter(pattern)); }

// [start, end] of the entry's data; [0, 0] when it cannot be read.
val Data(const ArchiveView& v, uint32_t position) {
  const ByteRange r = position < v.Count() ? v.Data(position) : ByteRange{};
  return ArrayCopy("Float64Array", std::vector<double>{static_cast<double>(r.start), static_cast<double>(r.end)});
}

// The zip of `positions`, its members in order: {positions: Uint32Array,
// names: one string, each name ended by NUL (no save name holds one)}.
// Two values, not one object a member, for archives of 100,000 entries.
val ZipPlan(const ArchiveView& v, const val& positions) {
  const std::vector<uint32_t> list = emscripten::convertJSArrayToNumberVector<uint32_t>(positions);
  std::vector<uint32_t> order;
  std::string names;
  for (const ArchiveView::ZipItem& item : v.ZipPlan(list)) {
    order.push_back(item.position);
    names += item.name;
    names += '\0';
  }
  val out = val::object();
  out.set("positions", ArrayCopy("Uint32Array", order));
  out.set("names", names);
  return out;
}

std::unique_ptr<StoredZip> NewZip() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::make_unique<StoredZip>(ToDosTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                               local.tm_min, local.tm_sec));
}

val Member(StoredZip& z, const std::string& name, uint32_t crc, double size) {
  return Uint8Copy(z.Member(name, crc, static_cast<uint32_t>(size)));
}
val Finish(StoredZip& z) { return Uint8Copy(z.Finish()); }
double ZipSize(const StoredZip& z) { return static_cast<double>(z.Size()); }

// libpak's CRC-32 (libpak/crc32.h), the page's only one.
uint32_t Crc(uint32_t crc, const Inbox& in) { return libpak::Crc32(crc, in.Bytes()); }
uint32_t CrcCombine(uint32_t crcA, uint32_t crcB, double lengthB) {
  return libpak::Crc32Combine(crcA, crcB, static_cast<uint64_t>(lengthB));
}
// The CRC-32 of each of the consecutive pieces of `in` whose `lengths`
// (an array of numbers) add up to at most its size: many small entries in
// one call.
val CrcEach(const Inbox& in, const val& lengths) {
  const std::vector<double> n = emscripten::convertJSArrayToNumberVector<double>(lengths);
  std::vector<uint32_t> crcs;
  crcs.reserve(n.size());
  std::span<const unsigned char> rest = in.Bytes();
  for (const double len : n) {
    const std::size_t k = std::min(rest.size(), static_cast<std::size_t>(len));
    crcs.push_back(libpak::Crc32(0, rest.first(k)));
    rest = rest.subspan(k);
  }
  return ArrayCopy("Uint32Array", crcs);
}

// A length as the rows show it (libpak's one rule): {seconds: "0.500", clock: "0:01"}.
val LengthText(double seconds) {
  val out = val::object();
  out.set("seconds", libpak::LengthSecondsText(seconds));
  out.set("clock", libpak::LengthClockText(seconds));
  return out;
}

std::string Name(const ArchiveView& v, uint32_t position) { return position < v.Count() ? v.SaveName(position) : ""; }
RowText Row(const ArchiveView& v, uint32_t position) { return position < v.Count() ? v.Row(position) : RowText{}; }
bool Playable(const ArchiveView& v, uint32_t position) { return position < v.Count() && v.Playable(position); }
bool Saveable(const ArchiveView& v, uint32_t position) { return position < v.Count() && v.Saveable(position); }
std::string Type(const ArchiveView& v, uint32_t position) {
  return position < v.Count() ? std::string(libpak::TypeName(v.Type(position))) : "";
}
double EntryCount(const ArchiveView& v) { return v.Dir().entryCount; }
double GoodBytes(const ArchiveView& v) { return static_cast<double>(v.GoodBytes()); }
double FileSize(const ArchiveView& v) { return static_cast<double>(v.FileSize()); }

val Strings(const std::vector<std::string>& list) {
  val out = val::array();
  for (const std::string& s : list) out.call<void>("push", s);
  return out;
}

// The pre-flight of a file that is to replace entry `position`, fed in
// slices as the page reads them.
class PagePreflight {
 public:
  PagePreflight(const ArchiveView& v, uint32_t position, const std::string& name, double size)
      : check_(name, Target(v, position), static_cast<uint64_t>(size)) {}
  void Feed(const Inbox& in) { check_.Feed(in.Bytes()); }
  bool WantsMore() const { return check_.WantsMore(); }
  // {refusals, mismatches, channels, sampleRate, duration ("" when unknown)}
  val Finish() {
    const libpak::PreflightResult r = check_.Finish();
    val out = val::object();
    out.set("refusals", Strings(r.refusals));
    out.set("mismatches", Strings(r.mismatches));
    out.set("channels", r.format ? r.format->channels : 0);
    out.set("sampleRate", r.format ? r.format->sampleRate : 0);
    out.set("duration", r.format && r.format->durationSeconds ? std::to_string(*r.format->durationSeconds) : "");
    return out;
  }

 private:
  static libpak::PreflightTarget Target(const ArchiveView& v, uint32_t position) {
    libpak::PreflightTarget t;
    if (position >= v.Count()) return t;
    t.type = v.Type(position);
    const RowText row = v.Row(position);
    if (row.channels != 0 && row.sampleRate != 0) t.format = libpak::AudioFormat{row.channels, row.sampleRate, {}};
    return t;
  }
  libpak::Preflight check_;
};

// The new archive, planned as pakx plans it: first the audit of bytes
// 28-31 (the page answers with the CRCs of the entries it asks for), then
// the plan over the replacements. The view must outlive it.
class PageRewrite {
 public:
  explicit PageRewrite(const ArchiveView& v) : dir_(&v.Dir()), audit_(v.Dir()) {}
  // The entry whose data CRC the audit wants next, or -1.
  double Wanted() const {
    const auto w = audit_.Wanted();
    return w ? static_cast<double>(*w) : -1;
  }
  void Give(uint32_t position, uint32_t crc) { audit_.Give(position, crc); }
  std::string Relation() const { return std::string(libpak::RelationName(audit_.Relation())); }
  // `replacements`: [{entry, size, identical, crc}]. Returns {refused,
  // problems, nothingToDo, newSize, notes, pieces}: the plan's pieces
  // (libpak/pieces.h) in file order, each an object of the same fields:
  //   {kind: 'old', from, size}             bytes [from, from + size) of the archive
  //   {kind: 'replacement', replacement, size}  all of replacements[replacement]'s file
  //   {kind: 'bytes', bytes: Uint8Array, size}  new bytes
  val Plan(const val& replacements, const std::string& codePage) const {
    std::vector<libpak::Replacement> list;
    const unsigned n = replacements["length"].as<unsigned>();
    for (unsigned i = 0; i < n; ++i) {
      const val r = replacements[i];
      libpak::Replacement x;
      x.entry = r["entry"].as<uint32_t>();
      x.size = static_cast<uint64_t>(r["size"].as<double>());
      x.identical = r["identical"].as<bool>();
      x.crc = r["crc"].as<uint32_t>();
      list.push_back(x);
    }
    const auto parsed = libpak::ParseCodePage(codePage);
    const libpak::CodePage cp = parsed ? *parsed : libpak::CodePage::Windows1252;
    const libpak::RewritePlan plan = libpak::MakeRewritePlan(*dir_, list, audit_.Relation(), cp);
    std::vector<std::string> notes;
    for (const libpak::RewriteNote& note : plan.notes) notes.push_back(libpak::NoteText(note, *dir_, cp));
    val out = val::object();
    out.set("refused", plan.refused);
    out.set("problems", Strings(plan.problems));
    out.set("nothingToDo", plan.nothingToDo);
    out.set("newSize", static_cast<double>(plan.newSize));
    out.set("notes", Strings(notes));
    out.set("pieces", Pieces(plan.pieces));
    return out;
  }

 private:
  const libpak::Directory* dir_;
  libpak::SpareAudit audit_;
};

// "Save all as album": the album `pakx soundtrack` writes with the same
// album, artist, date, titles file and cover, as the page's zip holds it:
// its names, tags and playlists (ReplayGain and the rendered tracks are the
// audio module's, in its worker). The tracks are the entries pakx takes, in
// directory order; a native copy is tagged by libpak's track_tags from its
// head, which the page reads as asked.
class PageAlbum {
 public:
  // The most a name in the album takes: what common file systems take, as
  // pakx caps it.
  static constexpr std::size_t kNameLimit = 255;

  PageAlbum(const ArchiveView& v, const std::string& album, const std::string& artist, const std::string& date,
            const std::string& codePage)
      : v_(&v), album_(album), artist_(artist), date_(date), folder_(libpak::AlbumFolderName(album, kNameLimit)) {
    const auto cp = libpak::ParseCodePage(codePage);
    cp_ = cp ? *cp : libpak::CodePage::Windows1252;
  }
  // How many bytes of entry `position`'s head to read first; 0 when it is
  // not a track (not in the file, not Ogg Vorbis or WAV).
  double FirstHead(uint32_t position) const {
    if (position >= v_->Count() || !v_->Playable(position)) return 0;
    const libpak::Entry& e = v_->Dir().entries[position];
    if (!libpak::EntryDefect(e, v_->Dir().fileSize).empty()) return 0;
    return static_cast<double>(std::min<uint64_t>(libpak::kTagHeadSize, static_cast<uint64_t>(e.size)));
  }
  // The head of entry `position` (`want` bytes asked, fewer at its end).
  // Returns how many to read instead when the header needs more, else 0:
  // the entry is a track now, or error() says why not.
  double Consider(uint32_t position, const Inbox& head, double want) {
    const libpak::Entry& e = v_->Dir().entries[position];
    const libpak::ContentType type = v_->Type(position);
    libpak::TaggedCopy copy;
    if (const double more = Tag(type, head.Bytes(), want, e, libpak::TrackTags{}, &copy)) return more;
    error_ = copy.error;
    if (!error_.empty()) return 0;
    // A title from the titles file, else the track's own TITLE, else its name.
    Track t{position, type, "", {}, false};
    if (const auto given = titles_.find(e.index); given != titles_.end()) t.title = given->second;
    else if (type == libpak::ContentType::Ogg) t.title = libpak::OwnVorbisTitle(head.Bytes());
    if (t.title.empty()) t.title = libpak::WithoutExtension(libpak::DecodeName(e.RawName(), cp_));
    t.title = libpak::Printable(t.title);
    if (const auto f = v_->Format(position)) t.seconds = f->durationSeconds;
    tracks_.push_back(std::move(t));
    return 0;
  }
  std::string Error() const { return error_; }
  // The date as `--date` takes it: "" or why not, in pakx's words.
  static std::string DateProblem(const std::string& date) { return libpak::AlbumDateProblem(date); }
  // The titles file's bytes, read by libpak's rule before any track is
  // considered: "" or "line N: …", as pakx says it.
  std::string Titles(const Inbox& text) {
    const std::span<const unsigned char> b = text.Bytes();
    return libpak::ParseTitles({reinterpret_cast<const char*>(b.data()), b.size()}, v_->Dir().usable, &titles_);
  }
  // The longest titles file read, as pakx reads one.
  static double TitlesFileLimit() { return static_cast<double>(libpak::kTitlesFileLimit); }
  // The cover image's bytes, which every track carries and the album keeps
  // beside them: "" or why it is no image, the words after its name.
  std::string Cover(const Inbox& image) {
    std::string why;
    cover_ = libpak::ReadPicture(std::vector<unsigned char>(image.Bytes().begin(), image.Bytes().end()), &why);
    return cover_ ? "" : why;
  }
  // "is N bytes; a cover may be at most 16 MiB …" for a file too large to read, or "".
  static std::string CoverSizeProblem(double size) { return libpak::CoverSizeProblem(static_cast<uint64_t>(size)); }
  // "cover.png" or "cover.jpg"; "" without a cover.
  std::string CoverName() const { return cover_ ? libpak::CoverFileName(*cover_) : ""; }
  // A rendered album: every track's file gets `extension` (".flac"), and
  // its length is what the first pass found.
  void RenderAs(const std::string& extension) { extension_ = extension; }
  // Before Plan, of a rendered album: track k's length as rendered, or
  // track k left out (it cannot be decoded), the rest numbered around it.
  void Rendered(uint32_t k, double seconds) { tracks_[k].seconds = seconds; }
  void LeaveOut(uint32_t k) { tracks_[k].leftOut = true; }
  // The names, once every track is in.
  void Plan() {
    std::erase_if(tracks_, [](const Track& t) { return t.leftOut; });
    names_.clear();
    for (std::size_t k = 0; k < tracks_.size(); ++k)
      names_.push_back(libpak::AlbumTrackName(k + 1, tracks_.size(), tracks_[k].title,
                                            extension_.empty() ? libpak::TypeExtension(tracks_[k].type) : extension_,
                                            v_->Dir().entries[tracks_[k].position].index, kNameLimit));
    present_.assign(tracks_.size(), true);
  }
  double Count() const { return static_cast<double>(tracks_.size()); }
  uint32_t Position(uint32_t k) const { return tracks_[k].position; }
  std::string Folder() const { return folder_; }
  std::string TrackName(uint32_t k) const { return names_[k]; }
  std::string PlaylistName() const { return libpak::AlbumPlaylistName(folder_, kNameLimit); }
  std::string TagsFileName() const { return libpak::kAlbumTagsFile; }
  // The zip's name: the folder's, with room for what a browser adds while
  // it downloads ("….zip.crdownload") within the 255 bytes of a name.
  std::string ZipName() const { return std::string(libpak::CutUtf8(folder_, kNameLimit - 32)) + ".zip"; }
  // Track k left out after all (it could not be read): not in the playlists.
  void Drop(uint32_t k) { present_[k] = false; }
  // Track k's tagged copy from its head, with `extra` tags (an array of
  // "KEY=value": ReplayGain), as Consider: {want} when more of
  // the head is needed, else {error} or {pieces, rest, renumber, serial}:
  // the pieces as the rewrite's (Pieces), then the entry from `rest` on,
  // through a PageRenumber when `renumber` is not 0.
  val Copy(uint32_t k, const Inbox& head, double want, const val& extra) const {
    const Track& t = tracks_[k];
    const libpak::Entry& e = v_->Dir().entries[t.position];
    libpak::TrackTags tags{t.title, album_, k + 1, static_cast<uint32_t>(tracks_.size()), artist_, date_, {}, false};
    tags.extra = StringList(extra);
    if (cover_) tags.cover = &*cover_;
    libpak::TaggedCopy copy;
    val out = val::object();
    out.set("want", Tag(t.type, head.Bytes(), want, e, tags, &copy));
    out.set("error", copy.error);
    out.set("pieces", Pieces(copy.pieces));
    out.set("rest", static_cast<double>(copy.rest));
    out.set("renumber", static_cast<double>(copy.renumber));
    out.set("serial", copy.serial);
    return out;
  }
  // Track k's tags as libpak's TrackTags holds them, for the worker that
  // writes its rendered file (which adds ReplayGain and the cover, and drops
  // the loop tags, as pakx tags a rendered track): {title, album, number,
  // total, artist, date}.
  val TrackTags(uint32_t k) const {
    val out = val::object();
    out.set("title", tracks_[k].title);
    out.set("album", album_);
    out.set("number", k + 1);
    out.set("total", static_cast<uint32_t>(tracks_.size()));
    out.set("artist", artist_);
    out.set("date", date_);
    return out;
  }
  // The cover as a picture block holds it: {mime, width, height, depth,
  // data}; null without one.
  val Picture() const {
    if (!cover_) return val::null();
    val out = val::object();
    out.set("mime", cover_->mime);
    out.set("width", cover_->width);
    out.set("height", cover_->height);
    out.set("depth", cover_->depth);
    out.set("data", ArrayCopy("Uint8Array", cover_->data));
    return out;
  }
  // The entry of track k (the render's dither is seeded from it).
  double EntryIndex(uint32_t k) const { return v_->Dir().entries[tracks_[k].position].index; }
  // The playlists' bytes (a string would lose the tag file's byte order mark).
  val Playlist() const { return Uint8Copy(libpak::AlbumPlaylist(Lines())); }
  val TagsFile() const { return Uint8Copy(libpak::AlbumTagsFile(Lines(), album_, artist_, date_)); }

 private:
  struct Track {
    uint32_t position;
    libpak::ContentType type;
    std::string title;
    std::optional<double> seconds;
    bool leftOut = false;
  };
  static std::vector<std::string> StringList(const val& list) {
    std::vector<std::string> out;
    const unsigned n = list["length"].as<unsigned>();
    for (unsigned i = 0; i < n; ++i) out.push_back(list[i].as<std::string>());
    return out;
  }
  // As pakx reads a head: more when the header needs it and the entry has it.
  static double Tag(libpak::ContentType type, std::span<const unsigned char> head, double want, const libpak::Entry& e,
                    const libpak::TrackTags& tags, libpak::TaggedCopy* copy) {
    *copy = libpak::TagTrack(type, head, static_cast<uint64_t>(e.size), tags);
    const auto asked = static_cast<std::size_t>(want);
    if (copy->needHead <= asked || head.size() < asked) {
      if (copy->needHead != 0 && copy->error.empty()) copy->error = "the archive ends within the headers";
      return 0;
    }
    return static_cast<double>(copy->needHead);
  }
  std::vector<libpak::AlbumLine> Lines() const {
    std::vector<libpak::AlbumLine> lines;
    for (std::size_t k = 0; k < tracks_.size(); ++k)
      if (present_[k]) lines.push_back({k + 1, tracks_[k].title, names_[k], tracks_[k].seconds});
    return lines;
  }
  const ArchiveView* v_;
  std::string album_, artist_, date_;
  libpak::CodePage cp_ = libpak::CodePage::Windows1252;
  std::map<uint32_t, std::string> titles_;  // by entry index
  std::optional<libpak::Picture> cover_;
  std::string extension_;  // of a rendered album's tracks; "": the entries' own
  std::vector<Track> tracks_;
  std::string error_;
  std::string folder_;
  std::vector<std::string> names_;
  std::vector<bool> present_;
};

// The rest of an Ogg stream whose header took another number of pages:
// every later page of stream `serial` gets its sequence number moved by
// `renumber` and its CRC to match, bodies unchanged (as pakx copies it).
// Fed in order, it gives back the bytes ready; a page header cut by a
// feed's end waits for the next.
class PageRenumber {
 public:
  PageRenumber(uint32_t serial, double renumber, double size)
      : serial_(serial), renumber_(static_cast<int64_t>(renumber)), size_(static_cast<uint64_t>(size)) {}
  val Feed(const Inbox& in, bool last) {
    held_.insert(held_.end(), in.Bytes().begin(), in.Bytes().end());
    std::size_t pos = 0;
    if (skip_ >= held_.size()) {
      skip_ -= held_.size();
      pos = held_.size();
    } else {
      pos = static_cast<std::size_t>(skip_);
      skip_ = 0;
    }
    std::vector<unsigned char> header;
    while (pages_ && pos < held_.size()) {
      if (held_.size() - pos < libpak::kOggMaxPageHeader && !last) break;
      const std::size_t length =
          libpak::RenumberOggPage({held_.data() + pos, held_.size() - pos}, serial_, renumber_, &header);
      if (length == 0 || length > size_ - (base_ + pos)) {
        pages_ = false;  // not pages from here on: the rest as it is
        break;
      }
      std::copy(header.begin(), header.end(), held_.begin() + static_cast<std::ptrdiff_t>(pos));
      if (pos + length > held_.size()) {
        skip_ = pos + length - held_.size();
        pos = held_.size();
        break;
      }
      pos += length;
    }
    if (!pages_ || last) pos = held_.size();
    const val out = ArrayCopy("Uint8Array", std::vector<unsigned char>(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(pos)));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(pos));
    base_ += pos;
    return out;
  }

 private:
  uint32_t serial_;
  int64_t renumber_;
  uint64_t size_;       // of the rest
  uint64_t base_ = 0;   // where held_ starts in the rest
  uint64_t skip_ = 0;   // the body of a page still to pass
  bool pages_ = true;
  std::vector<unsigned char> held_;
};

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire) {
  using namespace emscripten;
  value_object<RowText>("RowText")
      .field("index", &RowText::index)
      .field("name", &RowText::name)
      .field("type", &RowText::type)
      .field("size", &RowText::size)
      .field("sizeKnown", &RowText::sizeKnown)
      .field("duration", &RowText::duration)
      .field("length", &RowText::length)
      .field("channels", &RowText::channels)
      .field("sampleRate", &RowText::sampleRate)
      .field("problem", &RowText::problem);
  class_<ArchiveView>("ArchiveView")
      .constructor<>()
      .class_function("firstRead", &FirstRead)
      .class_function("directoryBytes", &DirectoryBytes)
      .function("open", &Open)
      .function("count", &ArchiveView::Count)
      .function("entryCount", &EntryCount)
      .function("fileSize", &FileSize)
      .function("goodBytes", &GoodBytes)
      .function("row", &Row)
      .function("saveable", &Saveable)
      .function("playable", &Playable)
      .function("type", &Type)
      .function("data", &Data)
      .function("saveName", &Name)
      .function("filter", &Filter)
      .function("pendingReads", &PendingReads)
      .function("feed", &Feed)
      .function("feedFailed", &ArchiveView::FeedFailed)
      .function("inspected", &ArchiveView::Inspected)
      .function("zipPlan", &ZipPlan);
  class_<StoredZip>("StoredZip")
      .constructor(&NewZip)
      .function("member", &Member)
      .function("finish", &Finish)
      .function("size", &ZipSize);
  class_<Inbox>("Inbox").constructor<>().function("buffer", &Inbox::Buffer);
  class_<PagePreflight>("Preflight")
      .constructor<const ArchiveView&, uint32_t, const std::string&, double>()
      .function("feed", &PagePreflight::Feed)
      .function("wantsMore", &PagePreflight::WantsMore)
      .function("finish", &PagePreflight::Finish);
  class_<PageRewrite>("Rewrite")
      .constructor<const ArchiveView&>()
      .function("wanted", &PageRewrite::Wanted)
      .function("give", &PageRewrite::Give)
      .function("relation", &PageRewrite::Relation)
      .function("plan", &PageRewrite::Plan);
  class_<PageAlbum>("Album")
      .constructor<const ArchiveView&, const std::string&, const std::string&, const std::string&, const std::string&>()
      .function("firstHead", &PageAlbum::FirstHead)
      .function("consider", &PageAlbum::Consider)
      .function("error", &PageAlbum::Error)
      .class_function("dateProblem", &PageAlbum::DateProblem)
      .class_function("coverSizeProblem", &PageAlbum::CoverSizeProblem)
      .class_function("titlesFileLimit", &PageAlbum::TitlesFileLimit)
      .function("titles", &PageAlbum::Titles)
      .function("cover", &PageAlbum::Cover)
      .function("coverName", &PageAlbum::CoverName)
      .function("plan", &PageAlbum::Plan)
      .function("count", &PageAlbum::Count)
      .function("position", &PageAlbum::Position)
      .function("folder", &PageAlbum::Folder)
      .function("trackName", &PageAlbum::TrackName)
      .function("playlistName", &PageAlbum::PlaylistName)
      .function("tagsFileName", &PageAlbum::TagsFileName)
      .function("zipName", &PageAlbum::ZipName)
      .function("drop", &PageAlbum::Drop)
      .function("renderAs", &PageAlbum::RenderAs)
      .function("rendered", &PageAlbum::Rendered)
      .function("leaveOut", &PageAlbum::LeaveOut)
      .function("trackTags", &PageAlbum::TrackTags)
      .function("picture", &PageAlbum::Picture)
      .function("entryIndex", &PageAlbum::EntryIndex)
      .function("copy", &PageAlbum::Copy)
      .function("playlist", &PageAlbum::Playlist)
      .function("tagsFile", &PageAlbum::TagsFile);
  class_<PageRenumber>("Renumber")
      .constructor<uint32_t, double, double>()
      .function("feed", &PageRenumber::Feed);
  function("crc32", &Crc);
  function("lengthText", &LengthText);
  function("crc32Combine", &CrcCombine);
  function("crc32Each", &CrcEach);
}

}  // namespace gmeweb
