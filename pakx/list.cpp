// `pakx list`: one row per entry, as a table, CSV or JSON.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/archive_file.h"
#include "libpak/audio.h"
#include "libpak/check.h"
#include "libpak/inspector.h"
#include "libpak/names.h"
#include "libpak/track_tags.h"
#include "pakx/commands.h"
#include "pakx/inspected_windows.h"
#include "pakx/interrupt.h"
#include "pakx/report.h"

namespace pakx {

namespace {

// Lists an archive one window of entries at a time, so memory follows the window and not the
// archive. RunList reads the directory, lets an Inspector find the types (and formats with
// --long), fills one Row per entry and passes it as a Shown to the ListWriter that WriterFor
// chose. The writer turns it into text in its Output. The calls go Begin, Put for each entry, End,
// Flush; the writer's error is tested after each row and ends the listing. Problems with single
// entries are reported and make the exit code partial, but the rows go on.
struct Row {
  ContentType type = ContentType::Data;
  std::optional<AudioFormat> format;
  std::optional<VorbisComments> comments;  // --long, Ogg Vorbis
  std::optional<std::string> title;        // --long: TITLE, or a WAV's INFO INAM
};

// A Vorbis comment's key as players compare it (ASCII upper case) and its
// value, both as valid UTF-8; a comment without '=' is all key.
std::pair<std::string, std::string> KeyValue(const std::string& comment) {
  // Only the first '=' splits, so "title=Day=Night" gives "TITLE" and "Day=Night". Bytes outside a
  // to z keep their value, whatever the locale.
  const std::size_t eq = comment.find('=');
  std::string key = ValidUtf8(comment.substr(0, eq));
  for (char& c : key) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return {key, eq == std::string::npos ? std::string() : ValidUtf8(comment.substr(eq + 1))};
}

// The first value of `key`, if any.
std::optional<std::string> Comment(const VorbisComments& c, std::string_view key) {
  // `key` must be given in upper case, since KeyValue returns keys that way. With "title=A" before
  // "TITLE=B", the answer for "TITLE" is "A".
  for (const std::string& s : c.comments) {
    auto [k, v] = KeyValue(s);
    if (k == key) return v;
  }
  return std::nullopt;
}

// "start+length" of LOOPSTART and LOOPLENGTH when they are numbers, "?"
// when they are something else, "-" when there is neither.
std::string LoopText(const Row& row) {
  if (!row.comments) return "-";
  const auto number = [](const std::optional<std::string>& v) -> std::string {
    if (!v) return "";
    // Ten digits hold any 32-bit sample count and keep "start+length" within the 21 columns
    // PlainWriter gives it. An empty value counts as present but no number, so it shows as "?".
    const bool digits = !v->empty() && v->size() <= 10 &&
                        v->find_first_not_of("0123456789") == std::string::npos;
    return digits ? *v : "?";
  };
  const std::string start = number(Comment(*row.comments, "LOOPSTART"));
  const std::string length = number(Comment(*row.comments, "LOOPLENGTH"));
  // Empty here means the comment is absent, as a bad value has already become "?". LOOPSTART=1000
  // alone therefore shows as "1000+".
  if (start.empty() && length.empty()) return "-";
  return start + "+" + length;
}

// A title for one line of the table: printable, and at most 64 bytes.
std::string ShortTitle(const std::string& title) {
  std::string t = Printable(ValidUtf8(title));
  if (t.size() <= 64) return t;
  // Steps back while the byte at the cut continues a UTF-8 character, so none is split: if a
  // two-byte character fills bytes 63 and 64, the cut moves to 63. The dots come on top of that.
  std::size_t cut = 64;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return t.substr(0, cut) + "...";
}


// Appends `text` right-aligned in `width`, with no temporary string.
void PutPadded(std::string& line, std::string_view text, std::size_t width) {
  // Text wider than the column goes in whole and pushes the rest of the line right; nothing is
  // cut.
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}
void PutPadded(std::string& line, int64_t v, std::size_t width) {
  // The longest int64_t takes 20 characters with its sign, so to_chars always has room and its
  // error code needs no test.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  PutPadded(line, std::string_view(b, static_cast<std::size_t>(r.ptr - b)), width);
}

std::string CsvField(const std::string& s) {
  // Quotes are added only where a reader could misread the field: at separators, quotes, line
  // breaks, or spaces at either end that some readers trim. An inner quote is doubled, so a"b
  // becomes "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
    return s;
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A name as a CSV field: control characters shown as in the table, and a
// leading ' where a spreadsheet would take the text for a formula.
std::string CsvName(const std::string& name) {
  // The test looks at the raw name, since Printable may change a leading tab or carriage return. A
  // name "=1+2" comes out as '=1+2.
  const bool formula = !name.empty() && std::string_view("=+-@\t\r").find(name.front()) != std::string_view::npos;
  return CsvField((formula ? "'" : "") + Printable(name));
}

// JSON text with DEL and the C1 controls escaped too, which JSON allows raw
// but a terminal acts on.
std::string EscapeControls(std::string json) {
  // Works on finished JSON text, where these bytes can only stand inside strings, so an escape is
  // valid wherever one is put.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    char u[8];
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(u, sizeof u, "\\u%04x", next);
      out += u;
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

// What a row shows of an entry.
struct Shown {
  // References only: the entry, name and row must outlive the Put call, and a writer must not keep
  // a Shown after it.
  const Entry& e;
  const std::string& name;  // decoded, UTF-8
  std::string_view type;
  const Row& row;
};

// One writer per output form: a heading, one row per entry, an ending.
class ListWriter {
 public:
  explicit ListWriter(bool withFormat) : withFormat_(withFormat) {}
  virtual ~ListWriter() = default;
  virtual void Begin() = 0;
  virtual void Put(const Shown& s) = 0;
  virtual void End(std::size_t entries, uint64_t totalBytes) = 0;
  int Flush() { return out_.Flush(); }
  int error() const { return out_.error(); }

 protected:
  bool withFormat_;
  Output out_;
};

class PlainWriter final : public ListWriter {
 public:
  using ListWriter::ListWriter;
  void Begin() override {
    out_.Put(withFormat_ ? " index      offset        size  type                   loop  channels        rate    length  name\n"
                         : " index      offset        size  type  name\n");
  }
  void Put(const Shown& s) override {
    const Entry& e = s.e;
    const Row& row = s.row;
    line_.clear();
    PutPadded(line_, e.index, 6);
    PutPadded(line_, e.offset, 12);
    if (e.sizeKnown) PutPadded(line_, e.size, 12); else PutPadded(line_, "?", 12);
    line_ += "  ";
    line_ += s.type;
    line_.append(6 - s.type.size(), ' ');
    if (withFormat_) {
      PutPadded(line_, LoopText(row), 21);  // two numbers of up to 10 digits
      line_ += "  ";
      if (row.format) PutPadded(line_, row.format->channels, 8); else PutPadded(line_, "-", 8);
      // Wide enough for any 32-bit rate and any length below kLongestTrack.
      if (row.format) PutPadded(line_, row.format->sampleRate, 12); else PutPadded(line_, "-", 12);
      PutPadded(line_, row.format && row.format->durationSeconds ? LengthClockText(*row.format->durationSeconds) : "-", 10);
      line_ += "  ";
    }
    line_ += Printable(s.name);
    if (withFormat_ && row.title) {
      line_ += "  title: ";
      line_ += ShortTitle(*row.title);
    }
    line_ += '\n';
    out_.Put(line_);
  }
  void End(std::size_t entries, uint64_t totalBytes) override {
    out_.Put(std::to_string(entries) + " entries, " + std::to_string(totalBytes) + " bytes\n");
  }

 private:
  std::string line_;
};

class CsvWriter final : public ListWriter {
 public:
  using ListWriter::ListWriter;
  // --long's title comes last, so that scripts reading the columns by
  // position before it was added read the same.
  void Begin() override {
    out_.Put(withFormat_ ? "index,name,offset,size,type,channels,sample_rate,duration_seconds,title\n"
                         : "index,name,offset,size,type\n");
  }
  void Put(const Shown& s) override {
    const Entry& e = s.e;
    const Row& row = s.row;
    std::string line = std::to_string(e.index) + "," + CsvName(s.name) + "," + std::to_string(e.offset) + "," +
                       (e.sizeKnown ? std::to_string(e.size) : "") + "," + std::string(s.type);
    if (withFormat_) {
      line += row.format ? "," + std::to_string(row.format->channels) + "," + std::to_string(row.format->sampleRate)
                         : std::string(",,");
      line += ",";
      if (row.format && row.format->durationSeconds) line += LengthSecondsText(*row.format->durationSeconds);
      line += ",";
      if (row.title) line += CsvName(ValidUtf8(*row.title));
    }
    out_.Put(line + "\n");
  }
  void End(std::size_t, uint64_t) override {}
};

// Writes the array piece by piece, one object per line, so the whole list is never held in memory.
// ordered_json keeps the keys in the order they are set, and unknown values are null, not left
// out.
class JsonWriter final : public ListWriter {
 public:
  using ListWriter::ListWriter;
  void Begin() override { out_.Put("["); }
  void Put(const Shown& s) override {
    const Entry& e = s.e;
    const Row& row = s.row;
    nlohmann::ordered_json j;
    j["index"] = e.index;
    j["name"] = s.name;
    j["offset"] = e.offset;
    if (e.sizeKnown) j["size"] = e.size; else j["size"] = nullptr;
    j["type"] = std::string(s.type);
    if (withFormat_) {
      j["channels"] = row.format ? nlohmann::ordered_json(row.format->channels) : nullptr;
      j["sample_rate"] = row.format ? nlohmann::ordered_json(row.format->sampleRate) : nullptr;
      j["duration_seconds"] = row.format && row.format->durationSeconds
                                  ? nlohmann::ordered_json(*row.format->durationSeconds)
                                  : nullptr;
      if (row.comments) {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        for (const std::string& comment : row.comments->comments) {
          auto [key, value] = KeyValue(comment);
          // The first push_back turns the new null member into an array, so each key holds a list
          // even for one value. Two ARTIST comments give "ARTIST":["A","B"], also when their case
          // differs.
          c[key].push_back(value);
        }
        j["comments"] = std::move(c);
      } else {
        j["comments"] = nullptr;
      }
      j["title"] = row.title ? nlohmann::ordered_json(ValidUtf8(*row.title)) : nullptr;
    }
    // The comma goes before each object but the first, so none trails after the last one.
    out_.Put(first_ ? "\n  " : ",\n  ");
    // dump() throws on text that is not valid UTF-8, which is why comments and title pass through
    // ValidUtf8 and the name must come decoded.
    out_.Put(EscapeControls(j.dump()));
    first_ = false;
  }
  void End(std::size_t, uint64_t) override { out_.Put(first_ ? "]\n" : "\n]\n"); }

 private:
  bool first_ = true;
};

std::unique_ptr<ListWriter> WriterFor(ListFormat format, bool withFormat) {
  // There is no default label, so a compiler can warn when a new ListFormat has no case here.
  switch (format) {
    case ListFormat::Json: return std::make_unique<JsonWriter>(withFormat);
    case ListFormat::Csv: return std::make_unique<CsvWriter>(withFormat);
    case ListFormat::Plain: break;
  }
  return std::make_unique<PlainWriter>(withFormat);
}

// One pass of `list` over the directory: each window's rows to the writer.
class Lister {
 public:
  Lister(const ArchiveFile& a, const ListOptions& options, ListWriter& writer)
      : a_(a), options_(options), writer_(writer) {}

  int exitCode = kExitOk;
  int interrupted = 0;  // the signal that stopped it
  std::size_t listed = 0;
  uint64_t totalBytes = 0;

  // The rows of one window; false to stop.
  bool Window(const InspectedWindow& w) {
    const std::span<const Entry> window = w.entries;
    // --long: the tags, from the same first bytes of each audio entry.
    audio_.clear();
    if (options_.withFormat)
      for (uint32_t k = 0; k < window.size(); ++k)
        if (w.readErrors[k] == 0 && w.inspector.TypeKnown(k) && w.inspector.Type(k) != ContentType::Data &&
            window[k].InFile(a_.dir.fileSize))
          audio_.push_back(k);
    nextAudio_ = 0;
    for (std::size_t k = 0; k < window.size(); ++k) {
      if (const int sig = InterruptSignal()) {
        interrupted = sig;
        return false;
      }
      Put(window[k], static_cast<uint32_t>(k), w);
      if (writer_.error() != 0) return false;  // nothing more can be shown
    }
    return true;
  }

 private:
  // The row of the entry at position `p` of the window.
  void Put(const Entry& e, uint32_t p, const InspectedWindow& w) {
    const std::string defect = EntryDefect(e, a_.dir.fileSize);
    if (!defect.empty()) {
      Error(EntryLabel(e, options_.codePage) + ": " + defect);
      exitCode = kExitPartial;
    } else {
      totalBytes += static_cast<uint64_t>(e.size);
    }
    Row row;
    if (w.inspector.TypeKnown(p)) row.type = w.inspector.Type(p);
    if (const int err = w.readErrors[p]) {
      if (InterruptSignal() == 0) {
        Error(CannotMessage("read", a_.path, err));
        exitCode = kExitPartial;
      }
    } else {
      row.format = w.inspector.Format(p);
    }
    if (nextAudio_ < audio_.size() && audio_[nextAudio_] == p) {
      ++nextAudio_;
      Tags(e, &row);
    }
    const std::string name = DecodeName(e.RawName(), options_.codePage);
    writer_.Put({e, name, TypeName(row.type), row});
    ++listed;
  }

  // --long: an audio entry's title (and an Ogg stream's comments) from its
  // first bytes.
  void Tags(const Entry& e, Row* row) {
    std::size_t got = 0;
    head_.resize(kAudioHeadSize);
    const int err = ReadEntryBytes(a_, e, 0, head_.data(), head_.size(), &got);
    if (err != 0 && InterruptSignal() == 0) {
      Error(CannotMessage("read", a_.path, err));
      exitCode = kExitPartial;
    }
    const std::span<const unsigned char> bytes(head_.data(), err != 0 ? 0 : got);
    if (row->type == ContentType::Ogg) {
      row->comments = OggVorbisComments(bytes);
      if (row->comments) row->title = Comment(*row->comments, "TITLE");
    } else {
      row->title = WavInfoTitle(bytes);
    }
  }

  const ArchiveFile& a_;
  const ListOptions& options_;
  ListWriter& writer_;
  std::vector<uint32_t> audio_;  // positions of the window's audio entries
  std::size_t nextAudio_ = 0;
  std::vector<unsigned char> head_;
};

}  // namespace

int RunList(const ListOptions& options) {
  ArchiveFile a;
  if (const int code = ReadArchive(options.archive, &a, Entries::Windowed)) return code;
  if (const int code = StandardOutputOtherThan(a)) return code;
  const int problems = ReportArchiveProblems(a);
  const std::unique_ptr<ListWriter> writer = WriterFor(options.format, options.withFormat);
  writer->Begin();
  Lister lister(a, options, *writer);
  lister.exitCode = problems;
  const Inspector::Depth depth = options.withFormat ? Inspector::Depth::Format : Inspector::Depth::Type;
  const bool read = ForEachInspectedWindow(a, depth, [&lister](const InspectedWindow& w) { return lister.Window(w); });
  if (lister.interrupted != 0) {
    writer->Flush();
    return 128 + lister.interrupted;
  }
  const int exitCode = read ? lister.exitCode : kExitPartial;
  writer->End(lister.listed, lister.totalBytes);
  const int err = writer->Flush();
  if (const int sig = InterruptSignal()) return 128 + sig;  // a write it cut short is no failure
  if (err != 0) {
    Error(CannotMessage("write", "standard output", err));
    return kExitPartial;
  }
  return exitCode;
}

}  // namespace pakx
