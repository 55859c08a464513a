// `pakx list` and `pakx check`.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "pakx/archive_file.h"
#include "pakx/audio.h"
#include "pakx/check.h"
#include "pakx/commands.h"
#include "pakx/report.h"

namespace pakx {

namespace {

struct Row {
  ContentType type = ContentType::Data;
  std::optional<AudioFormat> format;
};

// Reads what --long needs: the head, the tail and, for an Ogg stream whose
// last page is further back, a tail as long as the longest page.
Row Inspect(const ArchiveFile& a, HeadReader& heads, std::size_t k, bool withFormat,
            std::vector<unsigned char>& head, std::vector<unsigned char>& tail, int* err) {
  const Entry& e = a.dir.entries[k];
  Row row;
  std::size_t got = 0;
  head.resize(withFormat ? kAudioHeadSize : kTypeProbeSize);
  *err = heads.Read(k, head.data(), &got);
  head.resize(got);
  if (*err != 0) return row;
  row.type = DetectType(head);
  if (!withFormat || row.type == ContentType::Data || !e.InFile(a.dir.fileSize)) return row;
  const uint64_t size = static_cast<uint64_t>(e.size);
  for (const std::size_t want : {kAudioTailSize, kOggMaxPage + kAudioTailSize}) {
    const uint64_t from = size > want ? size - want : 0;
    tail.resize(static_cast<std::size_t>(size - from));
    *err = ReadEntryBytes(a, e, from, tail.data(), tail.size(), &got);
    tail.resize(got);
    if (*err != 0) return row;
    row.format = ReadAudioFormat(head, tail, size);
    if (!row.format || row.format->durationSeconds || row.type != ContentType::Ogg || from == 0) break;
  }
  return row;
}

std::string Fixed3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// Appends `text` right-aligned in `width`, with no temporary string.
void PutPadded(std::string& line, std::string_view text, std::size_t width) {
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}
void PutPadded(std::string& line, int64_t v, std::size_t width) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  PutPadded(line, std::string_view(b, static_cast<std::size_t>(r.ptr - b)), width);
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
    return s;
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int RunList(const ListOptions& options) {
  ArchiveFile a;
  if (const int code = OpenArchive(options.archive, &a)) return code;
  int exitCode = kExitOk;
  for (const std::string& p : a.dir.problems) {
    Error("'" + a.path + "': " + p);
    exitCode = kExitPartial;
  }
  const bool withFormat = options.withFormat;
  Output out;
  if (options.format == ListFormat::Plain) {
    out.Put(withFormat ? " index      offset        size  type  channels   rate  duration  name\n"
                       : " index      offset        size  type  name\n");
  } else if (options.format == ListFormat::Csv) {
    out.Put(withFormat ? "index,name,offset,size,type,channels,sample_rate,duration_seconds\n"
                       : "index,name,offset,size,type\n");
  } else {
    out.Put("[");
  }
  std::vector<unsigned char> head, tail;
  HeadReader heads(a, withFormat ? kAudioHeadSize : kTypeProbeSize);
  std::string line;
  uint64_t totalBytes = 0;
  bool first = true;
  for (std::size_t k = 0; k < a.dir.entries.size(); ++k) {
    const Entry& e = a.dir.entries[k];
    const std::string defect = EntryDefect(e, a.dir.fileSize);
    if (!defect.empty()) {
      Error(EntryLabel(e, options.codePage) + ": " + defect);
      exitCode = kExitPartial;
    } else {
      totalBytes += static_cast<uint64_t>(e.size);
    }
    int err = 0;
    const Row row = Inspect(a, heads, k, withFormat, head, tail, &err);
    if (err != 0) {
      Error(CannotMessage("read", a.path, err));
      exitCode = kExitPartial;
    }
    const std::string name = DecodeName(e.RawName(), options.codePage);
    const std::string_view type = TypeName(row.type);
    if (options.format == ListFormat::Plain) {
      line.clear();
      PutPadded(line, e.index, 6);
      PutPadded(line, e.offset, 12);
      if (e.sizeKnown) PutPadded(line, e.size, 12); else PutPadded(line, "?", 12);
      line += "  ";
      line += type;
      line.append(6 - type.size(), ' ');
      if (withFormat) {
        if (row.format) PutPadded(line, row.format->channels, 8); else PutPadded(line, "-", 8);
        if (row.format) PutPadded(line, row.format->sampleRate, 7); else PutPadded(line, "-", 7);
        PutPadded(line, row.format && row.format->durationSeconds ? Fixed3(*row.format->durationSeconds) : "-", 10);
        line += "  ";
      }
      line += Printable(name);
      line += '\n';
      out.Put(line);
      first = false;
      continue;
    }
    const std::string size = e.sizeKnown ? std::to_string(e.size) : "?";
    if (options.format == ListFormat::Json) {
      nlohmann::ordered_json j;
      j["index"] = e.index;
      j["name"] = name;
      j["offset"] = e.offset;
      if (e.sizeKnown) j["size"] = e.size; else j["size"] = nullptr;
      j["type"] = std::string(type);
      if (withFormat) {
        j["channels"] = row.format ? nlohmann::ordered_json(row.format->channels) : nullptr;
        j["sample_rate"] = row.format ? nlohmann::ordered_json(row.format->sampleRate) : nullptr;
        j["duration_seconds"] = row.format && row.format->durationSeconds
                                    ? nlohmann::ordered_json(*row.format->durationSeconds)
                                    : nullptr;
      }
      out.Put(first ? "\n  " : ",\n  ");
      out.Put(j.dump());
    } else if (options.format == ListFormat::Csv) {
      std::string line = std::to_string(e.index) + "," + CsvField(name) + "," + std::to_string(e.offset) + "," +
                         (e.sizeKnown ? size : "") + "," + std::string(type);
      if (withFormat) {
        line += row.format ? "," + std::to_string(row.format->channels) + "," + std::to_string(row.format->sampleRate)
                           : std::string(",,");
        line += ",";
        if (row.format && row.format->durationSeconds) line += Fixed3(*row.format->durationSeconds);
      }
      out.Put(line + "\n");
    }
    first = false;
  }
  if (options.format == ListFormat::Json) out.Put(first ? "]\n" : "\n]\n");
  if (options.format == ListFormat::Plain)
    out.Put(std::to_string(a.dir.entries.size()) + " entries, " + std::to_string(totalBytes) + " bytes\n");
  if (const int err = out.Flush()) {
    Error(CannotMessage("write", "standard output", err));
    return kExitPartial;
  }
  return exitCode;
}

int RunCheck(const std::string& archive, CodePage cp) {
  ArchiveFile a;
  if (const int code = OpenArchive(archive, &a)) return code;
  const std::vector<Finding> findings = Check(a.dir, cp);
  Output out;
  for (const Finding& f : findings) out.Put(f.message + "\n");
  if (findings.empty())
    out.Put("'" + a.path + "': " + std::to_string(a.dir.entries.size()) + " entries, no problems\n");
  else
    out.Put("'" + a.path + "': " + std::to_string(findings.size()) + " problem" + (findings.size() == 1 ? "" : "s") +
            "\n");
  if (const int err = out.Flush()) {
    Error(CannotMessage("write", "standard output", err));
    return kExitPartial;
  }
  return findings.empty() ? kExitOk : kExitPartial;
}

}  // namespace pakx
