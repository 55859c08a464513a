// `pakx soundtrack`: read the directory, find the tracks, plan the album's
// files, write them through the writer pool, report.
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/soundtrack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "libpak/album.h"
#include "libpak/bytes.h"
#include "libpak/audio.h"
#include "libpak/check.h"
#include "libpak/crc32.h"
#include "libpak/inspector.h"
#include "libpak/titles.h"
#include "libpak/track_tags.h"
#include "pakx/archive_file.h"
#include "pakx/atomic_file.h"
#include "pakx/copy.h"
#include "pakx/inspected_windows.h"
#include "pakx/interrupt.h"
#include "pakx/output_folder.h"
#include "pakx/report.h"
#include "pakx/write_files.h"

namespace pakx {

namespace {

// The block in which later pages get their new headers.
constexpr std::size_t kRenumberBlock = 1u << 20;

// One file of the album. Its place in the vector sets its track number and its row's position, so
// the order must not change once names are made. Without `seconds` the playlist gives the length
// as -1.
struct Track {
  Entry entry;
  ContentType type = ContentType::Data;
  std::string title;  // UTF-8, for the tags and the playlist
  std::optional<double> seconds;
};

// What the rows after the tracks write, in this order: the playlists go
// last, as they list the tracks that are there.
enum class Extra { Cover, Playlist, Tags };

// What became of a row's file.
enum class RowState : unsigned char {
  Missing,  // not written, or failed
  Written,
  Kept,  // there already and left as it was (--skip-existing)
};

// Reads a small file whole (the titles file); 0 or errno.
int ReadSmallFile(io::Io& io, const std::string& path, std::string* text) {
  io::Handle h = io::kNoHandle;
  if (const int err = io.OpenRead(path, &h)) return err;
  uint64_t size = 0;
  io::FileId id;
  int err = io.Stat(h, &size, &id);
  if (err == 0 && size > kTitlesFileLimit) err = EFBIG;
  if (err == 0) {
    text->resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    err = io::ReadFully(io, h, text->data(), text->size(), 0, &got);
    text->resize(got);
  }
  io.Close(h);
  return err;
}

// The tagged copy of `e`, its head read as far as the header needs; 0 or
// the errno of a failed read.
int TagEntry(const ArchiveFile& a, const Entry& e, ContentType type, const TrackTags& tags,
             std::vector<unsigned char>& head, TaggedCopy* copy) {
  // Starts with a guess and grows: when TagTrack asks for more than was read, the head is read
  // again from the start at that size. `want` rises on each turn, so the loop ends, at the latest
  // with a short read.
  std::size_t want = kTagHeadSize;
  for (;;) {
    head.resize(want);
    std::size_t got = 0;
    if (const int err = ReadEntryBytes(a, e, 0, head.data(), head.size(), &got)) return err;
    head.resize(got);
    *copy = TagTrack(type, head, static_cast<uint64_t>(e.size), tags);
    // A needHead still set here cannot be met, because the read came up short or asking for no
    // more than was given leads nowhere; it becomes an error unless TagTrack gave its own.
    if (copy->needHead <= want || got < want) {
      if (copy->needHead != 0 && copy->error.empty()) copy->error = "the archive ends within the headers";
      return 0;
    }
    want = copy->needHead;
  }
}

// The folder above `dir`: the last name and the separators before it
// dropped; false when there is none.
bool UpOne(std::string* dir) {
  if (dir->empty() || *dir == ".") return false;
  std::size_t end = dir->size();
  while (end > 1 && io::IsSeparator((*dir)[end - 1])) --end;
  while (end > 0 && !io::IsSeparator((*dir)[end - 1])) --end;
  while (end > 1 && io::IsSeparator((*dir)[end - 1])) --end;
  if (end == dir->size()) return false;
  dir->resize(end);
  return true;
}

// The longest file name, in bytes, for the folder `dir` or, while it is not
// there yet, the nearest folder above it that is: what its file system says,
// and never more than 255, the most that common file systems take, so that
// the album can be copied anywhere.
std::size_t NameLimit(io::Io& io, std::string dir) {
  constexpr std::size_t kCommon = 255;
  for (int depth = 0; depth < 256; ++depth) {
    std::size_t bytes = 0;
    const int err = io.NameMax(dir.empty() ? "." : dir, &bytes);
    if (err == 0) return std::min(bytes, kCommon);
    if (err != ENOENT || !UpOne(&dir)) break;
  }
  return kCommon;
}

// The folder `dir`, or while it is not there yet the nearest folder above
// it that is: where the first pass keeps its scratch files, on the file
// system the album will be on.
std::string NearestFolder(io::Io& io, std::string dir) {
  for (int depth = 0; depth < 256; ++depth) {
    io::FileType type = io::FileType::Other;
    const int err = io.TypeOf(dir.empty() ? "." : dir, &type);
    if (err != ENOENT || !UpOne(&dir)) break;
  }
  return dir.empty() ? "." : dir;
}

// What goes into each of the album's files: the tagged tracks, then the
// cover, the playlist and the tag file.
class AlbumFiles final : public RowFiles {
 public:
  AlbumFiles(const ArchiveFile& a, const SoundtrackOptions& o, const std::vector<Track>& tracks, io::Handle cover,
             uint64_t coverSize, std::string folder, std::size_t rows)
      : a_(a), o_(o), tracks_(tracks), cover_(cover), coverSize_(coverSize), folder_(std::move(folder)),
        states_(rows), bytes_(rows, 0) {}

  // Rendered tracks and ReplayGain: the first pass's measurements.
  void Measured(const AlbumMeasure* m) { measure_ = m; }
  // The cover the tracks carry.
  void Embed(const Picture* picture) { picture_ = picture; }

  RowState state(std::size_t k) const { return states_[k].load(); }
  uint64_t bytes(std::size_t k) const { return bytes_[k]; }

  void Start(const Plan& plan, Progress& progress) override {
    plan_ = &plan;
    progress_ = &progress;
  }
  std::string Label(std::size_t, const PlanRow& row) override {
    if (row.position < tracks_.size()) return EntryLabel(tracks_[row.position].entry, o_.codePage);
    return "'" + io::JoinPath(folder_, row.name) + "'";
  }
  // The playlists list what the rows before them left on disk.
  bool Ready(std::size_t k, const PlanRow& row, const EarlierRows& earlier) override {
    return row.position < tracks_.size() + static_cast<uint32_t>(Extra::Playlist) || earlier(k);
  }
  CopyResult Content(std::size_t k, const PlanRow& row, Copier& copier, Progress&, io::Handle out,
                     std::string* why) override {
    return Content(row.position, copier, out, why, &bytes_[k]);
  }
  std::string Why(std::size_t, const PlanRow& row, const CopyResult& r) override {
    if (r.status == CopyStatus::ReadFailed)
      return CannotMessage("read", row.position < tracks_.size() ? a_.path : o_.cover, r.err);
    return "the file ends early";
  }
  void Written(std::size_t k) override { states_[k] = RowState::Written; }
  void Kept(std::size_t k) override { states_[k] = RowState::Kept; }
  void Undone(std::size_t k) override { states_[k] = RowState::Missing; }

 private:
  // Writes bytes held in memory. It does not count them as progress; a caller that stands in for
  // entry bytes does so itself.
  CopyResult Write(io::Handle out, std::span<const unsigned char> bytes) {
    CopyResult r;
    int signal = 0;
    std::size_t put = 0;
    // WriteFully reports an error and a signal separately; the error is looked at first, and `put`
    // is recorded in either case.
    if (const int err = io::WriteFully(*a_.io, out, bytes.data(), bytes.size(), &put, &signal)) {
      r.status = CopyStatus::WriteFailed;
      r.err = err;
    } else if (signal != 0) {
      r.status = CopyStatus::Interrupted;
      r.err = signal;
    }
    r.copied = put;
    return r;
  }

  // Copies [from, from + size) of the track's entry.
  CopyResult Range(const Entry& e, uint64_t from, uint64_t size, Copier& copier, io::Handle out) {
    CopyResult r = copier.Copy(a_.handle, static_cast<uint64_t>(e.offset) + from, size, out,
                               [this](uint64_t n) { progress_->Bytes(n); });
    return r;
  }

  // The tracks on disk now, as the playlists list them.
  std::vector<AlbumLine> Lines() const {
    std::vector<AlbumLine> lines;
    for (std::size_t k = 0; k < tracks_.size(); ++k)
      if (states_[k].load() != RowState::Missing)
        lines.push_back({k + 1, tracks_[k].title, plan_->rows[k].name, tracks_[k].seconds});
    return lines;
  }

  // Writes row `position`'s file into `out`; *why says why a track cannot be
  // tagged after all; *fileSize hears the size of a track's file.
  CopyResult Content(uint32_t position, Copier& copier, io::Handle out, std::string* why, uint64_t* fileSize) {
    if (position == tracks_.size() + static_cast<uint32_t>(Extra::Playlist) ||
        position == tracks_.size() + static_cast<uint32_t>(Extra::Tags)) {
      const std::vector<AlbumLine> lines = Lines();
      const std::string text = position == tracks_.size() + static_cast<uint32_t>(Extra::Playlist)
                                   ? AlbumPlaylist(lines)
                                   : AlbumTagsFile(lines, o_.album, o_.artist, o_.date);
      return Write(out, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    }
    if (position == tracks_.size() + static_cast<uint32_t>(Extra::Cover))
      return copier.Copy(cover_, 0, coverSize_, out);
    const Track& t = tracks_[position];
    TrackTags tags{t.title, o_.album, position + 1, static_cast<uint32_t>(tracks_.size()), o_.artist, o_.date, {}, false};
    if (measure_) tags.extra = AlbumGainTags(*measure_, position);
    tags.cover = picture_;
    if (o_.render.format != AlbumFormat::Native) {
      tags.dropLoop = true;
      *fileSize = 0;
      const CopyResult rendered = WriteRenderedTrack(
          a_, t.entry, *measure_, position, tags, o_.render,
          [&](std::span<const unsigned char> bytes) {
            const CopyResult w = Write(out, bytes);
            *fileSize += w.copied;
            return w;
          },
          [&](io::Handle in, uint64_t at, uint64_t size) {
            const CopyResult c = copier.Copy(in, at, size, out);
            *fileSize += c.copied;
            return c;
          },
          why);
      progress_->Bytes(static_cast<uint64_t>(t.entry.size));  // the entry's bytes, rendered
      return rendered;
    }
    std::vector<unsigned char> head;
    TaggedCopy copy;
    CopyResult r;
    if (const int err = TagEntry(a_, t.entry, t.type, tags, head, &copy)) {
      r.status = CopyStatus::ReadFailed;
      r.err = err;
      return r;
    }
    if (!copy.error.empty()) {
      *why = copy.error;
      return r;
    }
    head.clear();
    head.shrink_to_fit();
    *fileSize = static_cast<uint64_t>(t.entry.size) - copy.rest;
    *fileSize += PiecesSize(copy.pieces);
    for (const Piece& p : copy.pieces) {
      r = p.kind == Piece::Kind::Old ? Range(t.entry, p.from, p.size, copier, out) : Write(out, p.bytes);
      if (r.status != CopyStatus::Done) return r;
    }
    const uint64_t size = static_cast<uint64_t>(t.entry.size);
    if (copy.renumber == 0) return Range(t.entry, copy.rest, size - copy.rest, copier, out);
    // The header took another number of pages: every later page of the
    // stream gets a new header, its body unchanged. The rest goes through
    // a block at a time, page headers changed within the block.
    std::vector<unsigned char> block(kRenumberBlock), header;
    uint64_t page = copy.rest;  // where the next page starts
    bool pages = true;
    for (uint64_t at = copy.rest; at < size;) {
      std::size_t got = 0;
      const auto want = static_cast<std::size_t>(std::min<uint64_t>(block.size(), size - at));
      if (const int err = ReadEntryBytes(a_, t.entry, at, block.data(), want, &got)) {
        r.status = CopyStatus::ReadFailed;
        r.err = err;
        return r;
      }
      if (got < want) {
        r.status = CopyStatus::EndsEarly;
        return r;
      }
      while (pages && page < at + got) {
        const auto from = static_cast<std::size_t>(page - at);
        // A header cut by the block's end starts the next block.
        if (got - from < kOggMaxPageHeader && at + got < size) {
          got = from;
          break;
        }
        const std::size_t length =
            RenumberOggPage({block.data() + from, got - from}, copy.serial, copy.renumber, &header);
        if (length == 0 || length > size - page) {
          pages = false;  // not pages from here on: the rest as it is
          break;
        }
        std::copy(header.begin(), header.end(), block.begin() + static_cast<std::ptrdiff_t>(from));
        page += length;
      }
      r = Write(out, {block.data(), got});
      if (r.status != CopyStatus::Done) return r;
      progress_->Bytes(got);
      at += got;
    }
    return r;
  }

  const ArchiveFile& a_;
  const SoundtrackOptions& o_;
  const Plan* plan_ = nullptr;
  const std::vector<Track>& tracks_;
  io::Handle cover_;
  uint64_t coverSize_;
  std::string folder_;  // the album's folder, for labels
  Progress* progress_ = nullptr;
  const AlbumMeasure* measure_ = nullptr;
  const Picture* picture_ = nullptr;
  std::vector<std::atomic<RowState>> states_;  // by row
  std::vector<uint64_t> bytes_;                // by row: the size of a track's file
};

// The tracks, in directory order: every entry that is Ogg Vorbis or WAV and
// can be tagged. What is left out is said; a bad entry makes it partial.
std::vector<Track> FindTracks(const ArchiveFile& a, const SoundtrackOptions& o,
                              const std::map<uint32_t, std::string>& titles, uint64_t* totalBytes, std::size_t* failed,
                              int* exitCode) {
  std::vector<Track> tracks;
  std::vector<unsigned char> head;
  // Type and duration as `list --long` finds them.
  const bool read = ForEachInspectedWindow(a, Inspector::Depth::Format, [&](const InspectedWindow& w) {
    const std::span<const Entry> window = w.entries;
    const Inspector& inspector = w.inspector;
    const std::vector<int>& errors = w.readErrors;
    for (std::size_t k = 0; k < window.size(); ++k) {
      const Entry& e = window[k];
      const auto position = static_cast<uint32_t>(k);
      if (InterruptSignal() != 0) return false;
      const std::string defect = EntryDefect(e, a.dir.fileSize);
      if (!defect.empty()) {
        Error("skipped " + EntryLabel(e, o.codePage) + ": " + defect);
        *exitCode = kExitPartial;
        ++*failed;
        continue;
      }
      if (errors[k] != 0 || !inspector.TypeKnown(position)) {
        Error("skipped " + EntryLabel(e, o.codePage) + ": " +
              (errors[k] != 0 ? CannotMessage("read", a.path, errors[k]) : std::string("the archive ends early")));
        *exitCode = kExitPartial;
        ++*failed;
        continue;
      }
      const ContentType type = inspector.Type(position);
      if (type == ContentType::Data) {
        Error("skipped " + EntryLabel(e, o.codePage) + ": not Ogg Vorbis or WAV");
        continue;
      }
      TaggedCopy copy;
      if (const int err = TagEntry(a, e, type, TrackTags{}, head, &copy)) {
        Error("skipped " + EntryLabel(e, o.codePage) + ": " + CannotMessage("read", a.path, err));
        *exitCode = kExitPartial;
        ++*failed;
        continue;
      }
      if (!copy.error.empty()) {
        Error("skipped " + EntryLabel(e, o.codePage) + ": " + copy.error);
        *exitCode = kExitPartial;
        ++*failed;
        continue;
      }
      Track t;
      t.entry = e;
      t.type = type;
      // A title from the user, else the track's own TITLE, else its name.
      const auto given = titles.find(e.index);
      if (given != titles.end()) t.title = given->second;
      else if (type == ContentType::Ogg) t.title = OwnVorbisTitle(head);
      if (t.title.empty()) t.title = WithoutExtension(DecodeName(e.RawName(), o.codePage));
      t.title = Printable(t.title);
      if (const std::optional<AudioFormat> f = inspector.Format(position)) t.seconds = f->durationSeconds;
      *totalBytes += static_cast<uint64_t>(e.size);
      tracks.push_back(std::move(t));
    }
    return true;
  });
  if (!read) *exitCode = kExitPartial;
  return tracks;
}

// What a run left in the album's folder, for the line it ends with.
struct Written {
  std::size_t tracks = 0;
  uint64_t bytes = 0;  // of the tracks
  std::size_t skipped = 0, failed = 0;  // files
  std::vector<std::string> extras;  // the other files written, in row order
};

// The one line `soundtrack` ends with, as `extract` does: "wrote 28 tracks,
// 10.2 MiB, and 'Gravemire.m3u8' to music/Gravemire", with what it did not.
void Summary(const Written& w, const std::string& folder) {
  std::string line = "wrote " + std::to_string(w.tracks) + (w.tracks == 1 ? " track, " : " tracks, ") + Amount(w.bytes);
  for (std::size_t i = 0; i < w.extras.size(); ++i)
    line += (i == 0 ? w.extras.size() == 1 ? ", and '" : ", '" : i + 1 == w.extras.size() ? " and '" : ", '") +
            w.extras[i] + "'";
  line += (w.extras.empty() ? ", to " : " to ") + folder;
  if (w.skipped != 0) line += "; " + std::to_string(w.skipped) + " skipped";
  if (w.failed != 0) line += "; " + std::to_string(w.failed) + " failed";
  Error(line);
}

// An open file closed at the end.
struct OpenFile {
  io::Io& io;
  io::Handle h = io::kNoHandle;
  ~OpenFile() {
    if (h != io::kNoHandle) io.Close(h);
  }
};


// The titles file of --titles, read and parsed into *titles; 0 or the exit
// code, the error said.
int ReadTitles(io::Io& io, const SoundtrackOptions& o, const ArchiveFile& a, std::map<uint32_t, std::string>* titles) {
  if (o.titles.empty()) return 0;
  std::string text;
  if (const int err = ReadSmallFile(io, o.titles, &text)) {
    Error(CannotMessage("read", o.titles, err));
    return kExitUsage;
  }
  if (const std::string why = ParseTitles(text, a.dir.usable, titles); !why.empty()) {
    Error("'" + o.titles + "' " + why + "; nothing written");
    return kExitUsage;
  }
  return 0;
}

// The image of --cover, open, and the picture it is.
struct Cover {
  OpenFile file;
  uint64_t size = 0;
  std::string name;  // "cover.jpg" or "cover.png"; "" without --cover
  std::optional<Picture> picture;
};

// Opens the --cover image and reads it; libpak's ReadPicture says whether it
// is one. 0 or the exit code, the error said.
int OpenCover(io::Io& io, const SoundtrackOptions& o, Cover* cover) {
  if (o.cover.empty()) return 0;
  // What is not a file is named unopened: a FIFO would keep the open waiting.
  io::FileType type = io::FileType::Regular;
  int err = io.TypeOf(o.cover, &type);
  if (err == 0 && type != io::FileType::Regular && type != io::FileType::Link) {
    Error("'" + o.cover + "' is " + io::FileTypeText(type) + ", not an image file; nothing written");
    return kExitUsage;
  }
  io::FileId id;
  err = io.OpenRead(o.cover, &cover->file.h);
  if (err != 0) cover->file.h = io::kNoHandle;
  if (err == 0) err = io.Stat(cover->file.h, &cover->size, &id);
  if (err == ESPIPE) {
    Error("'" + o.cover + "' is not a file but a pipe or device; nothing written");
    return kExitUsage;
  }
  if (const std::string why = err == 0 ? CoverSizeProblem(cover->size) : ""; !why.empty()) {
    Error("'" + o.cover + "' " + why + "; nothing written");
    return kExitUsage;
  }
  std::vector<unsigned char> bytes;
  if (err == 0) {
    bytes.resize(static_cast<std::size_t>(cover->size));
    std::size_t got = 0;
    err = io::ReadFully(io, cover->file.h, bytes.data(), bytes.size(), 0, &got);
    bytes.resize(got);
  }
  if (err != 0) {
    Error(CannotMessage("read", o.cover, err));
    return kExitUsage;
  }
  std::string why;
  cover->picture = ReadPicture(std::move(bytes), &why);
  if (!cover->picture) {
    Error("'" + o.cover + "' " + why + "; nothing written");
    return kExitUsage;
  }
  cover->name = CoverFileName(*cover->picture);
  return 0;
}

// The album's folder (into *outPath) and its files' names: the numbered
// tracks, the cover, the playlist and the tag file. Names longer than the
// folder takes are cut at a character, keeping the number and the
// extension.
std::vector<PlanRow> AlbumNames(io::Io& io, const SoundtrackOptions& o, const std::vector<Track>& tracks,
                                const std::string& coverName, std::string* outPath) {
  const std::size_t outLimit = NameLimit(io, o.outDir);
  const std::string albumName = AlbumFolderName(o.album, outLimit);
  *outPath = io::JoinPath(o.outDir, albumName);
  std::size_t limit = outLimit;
  if (std::size_t there = 0; io.NameMax(*outPath, &there) == 0) limit = std::min(limit, there);
  std::vector<PlanRow> candidates;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const Track& t = tracks[k];
    const std::string_view extension = AlbumExtension(o.render, TypeExtension(t.type));
    candidates.push_back({AlbumTrackName(k + 1, tracks.size(), t.title, extension, t.entry.index, limit),
                          static_cast<uint32_t>(k)});
  }
  const auto extra = [&](Extra e) { return static_cast<uint32_t>(tracks.size() + static_cast<uint32_t>(e)); };
  if (!coverName.empty()) candidates.push_back({coverName, extra(Extra::Cover)});
  candidates.push_back({AlbumPlaylistName(albumName, limit), extra(Extra::Playlist)});
  // The looping players' tag file is for tracks that still loop.
  if (o.render.format == AlbumFormat::Native) candidates.push_back({kAlbumTagsFile, extra(Extra::Tags)});
  return candidates;
}

// What soundtrack says at each end of the write: refusals, the summary
// (`failed`: the audio entries left out before), a stop.
WriteHooks AlbumHooks(const SoundtrackOptions& o, const std::vector<Track>& tracks, const AlbumFiles& files,
                      const std::string& outPath, std::size_t failed) {
  WriteHooks hooks;
  hooks.refused = [outPath](const Plan& plan) {
    for (const PlanProblem& p : plan.problems) {
      const std::string shown = "'" + io::JoinPath(outPath, plan.rows[p.row].name) + "'";
      Error(p.kind == PlanProblem::Kind::Exists ? shown + " exists"
                                                : "two files of the album are both named " + shown);
    }
    Error("nothing written; choose --overwrite or --skip-existing");
  };
  hooks.summary = [&o, &tracks, &files, outPath, failed](const Plan& plan) {
    if (o.quiet) return;
    Written w;
    for (std::size_t k = 0; k < plan.rows.size(); ++k) {
      const RowState state = files.state(k);
      if (state == RowState::Written && k >= tracks.size()) {
        w.extras.push_back(plan.rows[k].name);
      } else if (state == RowState::Written) {
        ++w.tracks;
        w.bytes += files.bytes(k);
      } else if (state == RowState::Kept) {
        ++w.skipped;
      } else {
        ++w.failed;
      }
    }
    w.failed += failed;
    Summary(w, outPath);
  };
  hooks.stopped = [](const Plan& plan, const OutputFolder& out, std::size_t stop, std::vector<KeptFile> kept) {
    for (const KeptFile& f : kept)
      Error("written before the stop and kept: " + CannotMessage("remove", out.Shown(plan.rows[f.row].name), f.err));
    if (const std::size_t left = plan.rows.size() - stop - 1)
      Error("stopped; " + std::to_string(left) + " more files not written");
  };
  hooks.interrupted = "interrupted; the remaining files were not written";
  return hooks;
}

// The first pass: what the rendered tracks will be (length, FLAC's MD5), and
// ReplayGain. A track that cannot be decoded is left out of a rendered
// album (the rest renumbered around it) and copied without ReplayGain into
// a native one. The signal number when interrupted, else 0.
int MeasureTracks(const ArchiveFile& a, const SoundtrackOptions& o, std::vector<Track>* tracks, AlbumMeasure* measure,
                  std::size_t* failed, int* exitCode) {
  std::vector<Entry> entries;
  for (const Track& t : *tracks) entries.push_back(t.entry);
  uint64_t bytes = 0;
  for (const Entry& e : entries) bytes += static_cast<uint64_t>(e.size);
  // The first pass's own progress line: a track a step.
  Progress measuring(*a.io, ProgressShown(*a.io, o.quiet), entries.size(), bytes);
  const unsigned threads = o.jobs != 0 ? o.jobs : io::UsableCores();
  const int sig = MeasureAlbum(a, entries, o.render, threads, NearestFolder(*a.io, o.outDir), measure,
                               [&](std::size_t k) {
                                 measuring.Bytes(static_cast<uint64_t>(entries[k].size));
                                 measuring.Entry();
                               });
  measuring.Finish();
  if (sig != 0) return sig;
  if (!measure->scratchError.empty()) return 0;
  const bool rendered = o.render.format != AlbumFormat::Native;
  std::vector<Track> kept;
  std::vector<TrackMeasure> keptMeasures;
  for (std::size_t k = 0; k < tracks->size(); ++k) {
    TrackMeasure& m = measure->tracks[k];
    Track& t = (*tracks)[k];
    const std::string label = EntryLabel(t.entry, o.codePage);
    if (!m.error.empty() && rendered) {
      Error("skipped " + label + ": cannot decode it: " + m.error);
      *exitCode = kExitPartial;
      ++*failed;
      continue;
    }
    if (!m.error.empty()) Error(label + ": no ReplayGain, as it cannot be decoded: " + m.error);
    if (!m.warning.empty() && rendered) Error(label + ": " + m.warning);
    if (rendered && m.rate != 0 && m.layout.frames) t.seconds = static_cast<double>(*m.layout.frames) / m.rate;
    kept.push_back(std::move(t));
    keptMeasures.push_back(std::move(m));
  }
  // The album gain stays that of the tracks measured.
  *tracks = std::move(kept);
  measure->tracks = std::move(keptMeasures);
  return 0;
}

}  // namespace

int RunSoundtrack(const SoundtrackOptions& o) {
  if (const std::string why = RenderOptionsProblem(o.render); !why.empty()) {
    Error(why);
    return kExitUsage;
  }
  ArchiveFile a;
  if (const int code = ReadArchive(o.archive, &a, Entries::Windowed)) return code;
  io::Io& io = *a.io;  // the seam the archive was opened through
  // The inputs are checked before anything is said of entries or written.
  std::map<uint32_t, std::string> titles;
  if (const int code = ReadTitles(io, o, a, &titles)) return code;
  Cover cover{OpenFile{io}, 0, "", std::nullopt};
  if (const int code = OpenCover(io, o, &cover)) return code;
  // The cover goes into every track too.
  const std::optional<Picture>& picture = cover.picture;
  if (picture) {
    if (o.render.format == AlbumFormat::Flac && !audio::FitsFlacPicture(*picture)) {
      Error("'" + o.cover + "' is " + std::to_string(cover.size) +
            " bytes, more than FLAC's picture block holds (16 MiB less its header); nothing written");
      return kExitUsage;
    }
  }
  int exitCode = ReportArchiveProblems(a);
  uint64_t totalBytes = 0;
  std::size_t failed = 0;  // audio entries left out for their faults
  std::vector<Track> tracks = FindTracks(a, o, titles, &totalBytes, &failed, &exitCode);
  if (const int sig = InterruptSignal()) return 128 + sig;
  AlbumMeasure measure;
  const bool measuring = o.render.format != AlbumFormat::Native || !o.render.noReplayGain;
  if (measuring && !tracks.empty())
    if (const int sig = MeasureTracks(a, o, &tracks, &measure, &failed, &exitCode)) {
      Error("interrupted; nothing written");
      return 128 + sig;
    }
  if (!measure.scratchError.empty()) {
    Error(measure.scratchError + "; nothing written");
    return kExitPartial;
  }
  if (tracks.empty()) {
    Error("no Ogg Vorbis or WAV entry to write; nothing written");
    return exitCode == kExitOk ? kExitPartial : exitCode;
  }
  std::string outPath;
  std::vector<PlanRow> candidates = AlbumNames(io, o, tracks, cover.name, &outPath);
  AlbumFiles files(a, o, tracks, cover.file.h, cover.size, outPath, candidates.size());
  if (measuring) files.Measured(&measure);
  if (picture) files.Embed(&*picture);
  const WriteHooks hooks = AlbumHooks(o, tracks, files, outPath, failed);
  // Rendering WAV is the work, not the writing: a writer per core. FLAC was
  // encoded in the first pass, and is copied now.
  const unsigned jobs = o.jobs != 0 || o.render.format != AlbumFormat::Wav ? o.jobs : io::UsableCores();
  const WriteSetup setup{io, a, outPath, o.collision, o.quiet, jobs, totalBytes};
  return WriteFiles(setup, std::move(candidates), files, hooks, exitCode);
}

}  // namespace pakx
