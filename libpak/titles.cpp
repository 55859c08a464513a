/*
 * Reads a CSV of entry titles into a map from index to title. ParseTitles takes records one at a
 * time from NextRecord, which carries the text position and the line count between calls. The
 * first record that is not blank must name the columns; later ones are checked against the entry
 * count and the rows before them. The first problem ends the reading with its line number, and the
 * map then still holds the titles read up to there.
 */
#include "libpak/titles.h"

#include <vector>

#include "libpak/names.h"

namespace libpak {

namespace {

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// One record of RFC 4180 CSV from `text` at *at, which moves past it; its
// first line into *line. False with *error set for a quote that does not end.
bool NextRecord(std::string_view text, std::size_t* at, std::size_t* line, std::vector<std::string>* fields,
                std::string* error) {
  fields->assign(1, "");
  std::size_t i = *at;
  bool quoted = false, wasQuoted = false;
  const std::size_t first = *line;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote stands for one: "a ""b""" reads as a "b".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        fields->back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++*line;
        fields->back() += c;
      }
      continue;
    }
    // A quote opens a quoted field only when nothing but blanks precede it, and those are dropped.
    // Once the field has been quoted, a further quote is plain text.
    if (c == '"' && !wasQuoted && Trimmed(fields->back()).empty()) {
      quoted = wasQuoted = true;
      fields->back().clear();
    } else if (c == ',') {
      fields->emplace_back();
      wasQuoted = false;
    } else if (c == '\n') {
      ++i;
      break;
    } else if (c != '\r' || (i + 1 < text.size() && text[i + 1] != '\n')) {
      // A carriage return is dropped before a newline or at the end of the text; anywhere else it
      // is data.
      fields->back() += c;
    }
  }
  *at = i;
  // Newlines within quotes were counted above, so the next record's line number holds even after a
  // title of several lines.
  ++*line;
  if (quoted) {
    *error = "line " + std::to_string(first) + ": a quoted field does not end";
    return false;
  }
  return true;
}

}  // namespace

std::string ParseTitles(std::string_view text, uint32_t entries, std::map<uint32_t, std::string>* titles) {
  titles->clear();
  // Left in place, the byte order mark would become part of the first column's name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t at = 0, line = 1;
  std::vector<std::string> fields;
  std::string error;
  std::size_t indexColumn = std::string::npos, titleColumn = std::string::npos;
  std::map<uint32_t, std::size_t> lineOf;
  bool header = true;
  while (at < text.size()) {
    const std::size_t here = line;
    if (!NextRecord(text, &at, &line, &fields, &error)) return error;
    const auto where = [&] { return "line " + std::to_string(here) + ": "; };
    if (fields.size() == 1 && Trimmed(fields[0]).empty()) continue;  // a blank line
    if (header) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string name = Lower(Trimmed(fields[k]));
        if (name == "index" && indexColumn == std::string::npos) indexColumn = k;
        if (name == "title" && titleColumn == std::string::npos) titleColumn = k;
      }
      if (indexColumn == std::string::npos) return where() + "the header row has no column \"index\"";
      if (titleColumn == std::string::npos) return where() + "the header row has no column \"title\"";
      header = false;
      continue;
    }
    if (fields.size() <= indexColumn) return where() + "the row has no index";
    const std::string index = Trimmed(fields[indexColumn]);
    uint64_t n = 0;
    // Ten digits are enough for any 32-bit index and cannot overflow `n`. For other text `n` is
    // meaningless, but it is not used until `number` has been tested.
    bool number = !index.empty() && index.size() <= 10;
    for (const char c : index) {
      number = number && c >= '0' && c <= '9';
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!number) return where() + "the index '" + Printable(ValidUtf8(index)) + "' is not a number";
    if (n >= entries)
      return where() + "the archive has no entry " + index + " (it has " + std::to_string(entries) + ")";
    const auto i = static_cast<uint32_t>(n);
    if (const auto seen = lineOf.find(i); seen != lineOf.end())
      return where() + "entry " + index + " is already on line " + std::to_string(seen->second);
    // Noted before the title is looked at, so a repeated index is reported even when its first row
    // had no title.
    lineOf[i] = here;
    if (fields.size() <= titleColumn) continue;
    std::string title = Trimmed(fields[titleColumn]);
    // `list --csv` puts a ' before text a spreadsheet would take for a
    // formula; a spreadsheet drops it, and so does this.
    if (title.size() >= 2 && title[0] == '\'' && std::string_view("=+-@").find(title[1]) != std::string_view::npos)
      title.erase(0, 1);
    bool valid = true;
    DecodeUtf8(title, &valid);
    if (!valid) return where() + "the title is not UTF-8 text";
    if (!title.empty()) (*titles)[i] = title;
  }
  // Only an empty text or one of blank lines gets here with `header` still set.
  if (header) return "line 1: the header row has no column \"index\"";
  return "";
}

}  // namespace libpak
