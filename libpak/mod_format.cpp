/*
 * Turns a mod manifest into JSON and back, and lays out the zip that carries it. WriteModManifest
 * builds the text by hand; ReadModManifest parses it into a tree of Value and checks the fields
 * one by one, so a key added on one side must be added on the other. ModZipPieces puts the written
 * manifest first, then a header and a content piece per change, and last the central directory,
 * whose offsets are summed along the way.
 */
#include "libpak/bytes.h"
#include "libpak/mod_format.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "libpak/audio.h"
#include "libpak/crc32.h"
#include "libpak/extract_plan.h"
#include "libpak/names.h"

namespace libpak {

namespace {

// ---- writing ----

std::string Quoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}


// ---- reading: a small strict JSON parser ----

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::string text;  // String; Number: its digits as written
  std::vector<Value> items;
  std::vector<std::string> keys;  // Object: keys[i] names items[i]
};

// Bounds the recursion, and with it the stack that nested input can use. The root is depth 0, and
// a value at depth 16 still passes.
constexpr int kMaxDepth = 16;

// Recursive descent over s_ with at_ as the one cursor. ParseValue and the methods it calls expect
// at_ on the first character of their item and leave it just past the last. On false the value may
// be partly filled and must be dropped.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool Parse(Value* v) {
    Space();
    if (!ParseValue(v, 0)) return false;
    Space();
    if (at_ != s_.size()) return Fail("text after the JSON object");
    return true;
  }
  std::string problem;

 private:
  bool Fail(const std::string& what) {
    // The innermost failure reports first and knows the most, so outer ones do not overwrite it.
    if (problem.empty()) problem = what + " at byte " + std::to_string(at_);
    return false;
  }
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return Fail("not JSON");
    at_ += word.size();
    return true;
  }
  bool ParseValue(Value* v, int depth) {
    if (depth > kMaxDepth) return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (at_ >= s_.size()) return Fail("the JSON ends early");
    const char c = s_[at_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v->type = Value::Type::String;
      return ParseString(&v->text);
    }
    if (c == 't') {
      v->type = Value::Type::Bool;
      v->boolean = true;
      return Literal("true");
    }
    if (c == 'f') {
      v->type = Value::Type::Bool;
      return Literal("false");
    }
    if (c == 'n') return Literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
    return Fail("not JSON");
  }
  // Keeps the number as text, with no trip through a double that could round it; Whole decides
  // later whether it will do.
  bool ParseNumber(Value* v) {
    const std::size_t start = at_;
    if (s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || s_[at_] < '0' || s_[at_] > '9') return Fail("a bad number");
    if (s_[at_] == '0' && at_ + 1 < s_.size() && s_[at_ + 1] >= '0' && s_[at_ + 1] <= '9')
      return Fail("a number with a leading zero");
    while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || s_[at_] == '.' || s_[at_] == 'e' ||
                               s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    v->type = Value::Type::Number;
    v->text = std::string(s_.substr(start, at_ - start));
    return true;
  }
  bool Hex4(uint32_t* out) {
    if (at_ + 4 > s_.size()) return Fail("a bad \\u escape");
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Fail("a bad \\u escape");
      *out = *out * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }
  // Works in two passes: the first only finds the closing quote, stepping over the character after
  // each backslash so that an escaped quote does not end the string; the second decodes the
  // escapes from the copy in raw. On success at_ is past the closing quote.
  bool ParseString(std::string* out) {
    ++at_;  // the quote
    std::u32string text;
    const std::size_t start = at_;
    while (true) {
      if (at_ >= s_.size()) return Fail("a string that does not end");
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= s_.size()) return Fail("a string that does not end");
      ++at_;
    }
    // Second pass, now that the end is known: decode.
    std::string raw(s_.substr(start, at_ - start));
    ++at_;
    bool valid = true;
    DecodeUtf8(raw, &valid);
    if (!valid) return Fail("a string that is not UTF-8");
    std::string result;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        result += raw[i++];
        continue;
      }
      // i + 1 is within raw: the first pass let no backslash through without a character after it.
      const char e = raw[i + 1];
      i += 2;
      switch (e) {
        case '"': result += '"'; break;
        case '\\': result += '\\'; break;
        case '/': result += '/'; break;
        case 'b': result += '\b'; break;
        case 'f': result += '\f'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'u': {
          // Hex4 reads s_ at at_, so the cursor goes back to the escape and is restored
          // afterwards. It cannot run past the string, since the closing quote is not a hex digit.
          const std::size_t keep = at_;
          at_ = start + i;
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t low = 0;
            if (s_.substr(at_, 2) != "\\u") return Fail("a lone surrogate");
            at_ += 2;
            if (!Hex4(&low) || low < 0xdc00 || low >= 0xe000) return Fail("a lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return Fail("a lone surrogate");
          }
          i = at_ - start;
          at_ = keep;
          result += EncodeUtf8(std::u32string(1, static_cast<char32_t>(cp)));
          break;
        }
        default: return Fail("a bad escape in a string");
      }
    }
    *out = std::move(result);
    return true;
  }
  // Past the opening bracket: true when `close` follows at once (taken).
  bool Empty(char close) {
    ++at_;
    Space();
    if (at_ >= s_.size() || s_[at_] != close) return false;
    ++at_;
    return true;
  }
  // After an item: ',' (more: 1), `close` (done: 0), else -1.
  int Next(char close) {
    Space();
    // The character is taken here. After a 1 the caller must find another item, which is how a
    // comma before the closing bracket is refused.
    if (at_ < s_.size() && (s_[at_] == ',' || s_[at_] == close)) return s_[at_++] == ',' ? 1 : 0;
    return -1;
  }
  bool ParseArray(Value* v, int depth) {
    v->type = Value::Type::Array;
    if (Empty(']')) return true;
    while (true) {
      v->items.emplace_back();
      Space();
      if (!ParseValue(&v->items.back(), depth + 1)) return false;
      const int next = Next(']');
      if (next < 0) return Fail("an array without its ']'");
      if (next == 0) return true;
    }
  }
  bool ParseObject(Value* v, int depth) {
    v->type = Value::Type::Object;
    if (Empty('}')) return true;
    std::set<std::string> keys;
    while (true) {
      Space();
      if (at_ >= s_.size() || s_[at_] != '"') return Fail("an object key that is not a string");
      std::string key;
      if (!ParseString(&key)) return false;
      if (!keys.insert(key).second) return Fail("the key \"" + Printable(key) + "\" twice");
      Space();
      if (at_ >= s_.size() || s_[at_] != ':') return Fail("a key without ':'");
      ++at_;
      Space();
      v->keys.push_back(std::move(key));
      v->items.emplace_back();
      if (!ParseValue(&v->items.back(), depth + 1)) return false;
      const int next = Next('}');
      if (next < 0) return Fail("an object without its '}'");
      if (next == 0) return true;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// Gives nullptr for a missing key and for a value that is no object. Whole and HexDigits take
// nullptr as a failure, so calls can be nested. The pointer is into object and lasts no longer
// than it does.
const Value* Find(const Value& object, std::string_view key) {
  if (object.type != Value::Type::Object) return nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i)
    if (object.keys[i] == key) return &object.items[i];
  return nullptr;
}

// A whole number from 0 to max; false when it is not one.
bool Whole(const Value* v, uint64_t max, uint64_t* out) {
  if (v == nullptr || v->type != Value::Type::Number || v->text.empty() || v->text.size() > 20) return false;
  uint64_t n = 0;
  for (const char c : v->text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against max without computing it, so nothing overflows. With max 1000000
    // and text 1000001, n is 100000 at the last digit and (1000000 - 1) / 10 is 99999, so it is
    // refused. max must be at least 9, or max - d could wrap.
    if (n > (max - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Takes exactly `digits` characters and gives them in lower case, the form FromHex32 needs; on
// failure `lower` is untouched.
bool HexDigits(const Value* v, std::size_t digits, std::string* lower) {
  if (v == nullptr || v->type != Value::Type::String || v->text.size() != digits) return false;
  std::string s;
  for (const char c : v->text) {
    if (c >= '0' && c <= '9') s += c;
    else if (c >= 'a' && c <= 'f') s += c;
    else if (c >= 'A' && c <= 'F') s += static_cast<char>(c - 'A' + 'a');
    else return false;
  }
  *lower = s;
  return true;
}

// Needs what HexDigits gives: lower-case digits, at most 8 of them, as more would shift the top
// ones out.
uint32_t FromHex32(const std::string& s) {
  uint32_t v = 0;
  for (const char c : s) v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

// ---- the zip ----

void Put16(std::string* s, uint32_t v) { libpak::AppendU16LE(*s, static_cast<uint16_t>(v)); }
void Put32(std::string* s, uint32_t v) { libpak::AppendU32LE(*s, v); }

constexpr uint16_t kVersion = 10;      // 1.0: stored files
constexpr uint16_t kUtf8Flag = 0x800;  // names are UTF-8
// A fixed date keeps the headers dependent on the manifest alone. Month 1 shifted left by 5 plus
// day 1 is 0x21, with the year bits 0 for 1980.
constexpr uint16_t kDosTime = 0, kDosDate = 0x21;  // 1980-01-01 00:00

// 30 bytes and the name. crc and size must be known beforehand, as no data descriptor follows the
// content; size is written twice because a stored file is as long packed as unpacked.
std::string LocalHeader(const std::string& name, uint32_t crc, uint32_t size) {
  std::string h;
  Put32(&h, 0x04034b50);
  Put16(&h, kVersion);
  Put16(&h, kUtf8Flag);
  Put16(&h, 0);
  Put16(&h, kDosTime);
  Put16(&h, kDosDate);
  Put32(&h, crc);
  Put32(&h, size);
  Put32(&h, size);
  Put16(&h, static_cast<uint32_t>(name.size()));
  Put16(&h, 0);
  return h + name;
}

// 46 bytes and the name. name, crc and size must repeat what LocalHeader got for the same file,
// and offset is where that local header starts in the zip.
std::string CentralHeader(const std::string& name, uint32_t crc, uint32_t size, uint32_t offset) {
  std::string h;
  Put32(&h, 0x02014b50);
  Put16(&h, kVersion);  // made by: MS-DOS, 1.0
  Put16(&h, kVersion);
  Put16(&h, kUtf8Flag);
  Put16(&h, 0);
  Put16(&h, kDosTime);
  Put16(&h, kDosDate);
  Put32(&h, crc);
  Put32(&h, size);
  Put32(&h, size);
  Put16(&h, static_cast<uint32_t>(name.size()));
  Put16(&h, 0);  // extra
  Put16(&h, 0);  // comment
  Put16(&h, 0);  // disk
  Put16(&h, 0);  // internal attributes
  Put32(&h, 0);  // external attributes
  Put32(&h, offset);
  return h + name;
}

std::vector<unsigned char> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::string Hex32(uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  // Fills from the last digit back, so leading zeros stay: 0x1f gives 0000001f.
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 15];
  return s;
}

// Key order and layout are fixed, so equal manifests give equal bytes. An empty description or
// author is left out, which ReadModManifest accepts; made_by is written even when empty.
std::string WriteModManifest(const ModManifest& m) {
  std::string j = "{\n";
  j += "  \"format\": " + std::to_string(m.format) + ",\n";
  j += "  \"name\": " + Quoted(m.name) + ",\n";
  if (!m.description.empty()) j += "  \"description\": " + Quoted(m.description) + ",\n";
  if (!m.author.empty()) j += "  \"author\": " + Quoted(m.author) + ",\n";
  j += "  \"made_by\": " + Quoted(m.madeBy) + ",\n";
  j += "  \"changes\": [";
  for (std::size_t i = 0; i < m.changes.size(); ++i) {
    const ModChange& c = m.changes[i];
    j += i == 0 ? "\n" : ",\n";
    j += "    {\n";
    j += "      \"index\": " + std::to_string(c.index) + ",\n";
    j += "      \"name\": " + Quoted(c.name) + ",\n";
    j += "      \"before\": {\"size\": " + std::to_string(c.beforeSize) + ", \"crc32\": \"" + Hex32(c.beforeCrc) +
         "\"},\n";
    // afterSha256 goes in without Quoted, so it must be plain hex digits; the reader asks for 64
    // of them.
    j += "      \"after\": {\"file\": " + Quoted(c.file) + ", \"size\": " + std::to_string(c.afterSize) +
         ", \"crc32\": \"" + Hex32(c.afterCrc) + "\", \"sha256\": \"" + c.afterSha256 + "\"}\n";
    j += "    }";
  }
  j += m.changes.empty() ? "]\n" : "\n  ]\n";
  return j + "}\n";
}

ManifestResult ReadModManifest(std::string_view json) {
  ManifestResult r;
  Value root;
  Parser p(json);
  if (!p.Parse(&root)) {
    r.problem = "is not valid JSON: " + p.problem;
    return r;
  }
  if (root.type != Value::Type::Object) {
    r.problem = "is not a JSON object";
    return r;
  }
  ModManifest m;
  uint64_t format = 0;
  // The format is judged before the other keys, so a manifest of a later format is reported as
  // such and not by its first unknown key.
  if (!Whole(Find(root, "format"), 1000000, &format)) {
    r.problem = "has no \"format\" number";
    return r;
  }
  if (format != kModFormat) {
    r.problem = "is format " + std::to_string(format) + "; this pakx reads format " + std::to_string(kModFormat) +
                " (a newer pakx may read it)";
    return r;
  }
  // Returns false with r.problem set when reading must stop; a missing optional key returns true
  // and leaves `out` as it was.
  auto text = [&](const char* key, bool required, std::string* out) {
    const Value* v = Find(root, key);
    if (v == nullptr) {
      if (required) r.problem = std::string("has no \"") + key + "\"";
      return !required;
    }
    if (v->type != Value::Type::String) {
      r.problem = std::string("has a \"") + key + "\" that is not a string";
      return false;
    }
    *out = v->text;
    return true;
  };
  if (!text("name", true, &m.name) || !text("description", false, &m.description) ||
      !text("author", false, &m.author) || !text("made_by", false, &m.madeBy))
    return r;
  // An unknown key is an error, so a misspelt "author" is reported and not silently lost.
  for (const std::string& key : root.keys) {
    static const std::set<std::string> known = {"format", "name", "description", "author", "made_by", "changes"};
    if (!known.count(key)) {
      r.problem = "has an unknown key \"" + Printable(key) + "\"";
      return r;
    }
  }
  const Value* changes = Find(root, "changes");
  if (changes == nullptr || changes->type != Value::Type::Array) {
    r.problem = "has no \"changes\" list";
    return r;
  }
  std::set<uint32_t> indexes;
  for (std::size_t i = 0; i < changes->items.size(); ++i) {
    const Value& c = changes->items[i];
    const std::string where = "change " + std::to_string(i + 1);
    auto bad = [&](const std::string& what) {
      r.problem = "has a bad " + where + ": " + what;
      return r;
    };
    if (c.type != Value::Type::Object) return bad("not an object");
    for (const std::string& key : c.keys)
      if (key != "index" && key != "name" && key != "before" && key != "after") return bad("unknown key \"" + Printable(key) + "\"");
    ModChange mc;
    uint64_t n = 0;
    if (!Whole(Find(c, "index"), INT32_MAX, &n)) return bad("\"index\" is not an entry number");
    mc.index = static_cast<uint32_t>(n);
    if (!indexes.insert(mc.index).second) return bad("entry " + std::to_string(mc.index) + " is changed twice");
    const Value* name = Find(c, "name");
    if (name == nullptr || name->type != Value::Type::String) return bad("no \"name\"");
    mc.name = name->text;
    const Value* before = Find(c, "before");
    const Value* after = Find(c, "after");
    if (before == nullptr || before->type != Value::Type::Object) return bad("no \"before\" object");
    if (after == nullptr || after->type != Value::Type::Object) return bad("no \"after\" object");
    for (const std::string& key : before->keys)
      if (key != "size" && key != "crc32") return bad("unknown key \"" + Printable(key) + "\" in \"before\"");
    for (const std::string& key : after->keys)
      if (key != "file" && key != "size" && key != "crc32" && key != "sha256")
        return bad("unknown key \"" + Printable(key) + "\" in \"after\"");
    std::string hex;
    if (!Whole(Find(*before, "size"), INT32_MAX, &mc.beforeSize)) return bad("\"before\" has no size");
    if (!HexDigits(Find(*before, "crc32"), 8, &hex)) return bad("\"before\" has no crc32 of 8 hex digits");
    mc.beforeCrc = FromHex32(hex);
    const Value* file = Find(*after, "file");
    if (file == nullptr || file->type != Value::Type::String || file->text.empty()) return bad("\"after\" names no file");
    mc.file = file->text;
    // An entry may have been empty before, but its replacement must have content.
    if (!Whole(Find(*after, "size"), INT32_MAX, &mc.afterSize) || mc.afterSize == 0)
      return bad("\"after\" has no size");
    if (!HexDigits(Find(*after, "crc32"), 8, &hex)) return bad("\"after\" has no crc32 of 8 hex digits");
    mc.afterCrc = FromHex32(hex);
    if (!HexDigits(Find(*after, "sha256"), 64, &mc.afterSha256)) return bad("\"after\" has no sha256 of 64 hex digits");
    m.changes.push_back(std::move(mc));
  }
  // Set only once everything has passed, so a result with a problem carries no half-read manifest.
  r.manifest = std::move(m);
  return r;
}

// At most kTypeProbeSize bytes of head count, so passing more of the file does not change the
// extension.
std::string ModTrackName(std::string_view rawName, uint32_t index, std::span<const unsigned char> head, CodePage cp) {
  return WithExtension(SafeFileName(rawName, index, cp), DetectType(head.first(std::min(head.size(), kTypeProbeSize))));
}

std::vector<std::string> ModFileNames(const std::vector<std::string>& safeNames, const std::vector<uint32_t>& indexes) {
  std::map<std::string, int> count;
  for (const std::string& n : safeNames) ++count[FoldCase(n)];
  std::vector<std::string> out;
  for (std::size_t i = 0; i < safeNames.size(); ++i) {
    const std::string& n = safeNames[i];
    out.push_back(count[FoldCase(n)] > 1 || FoldCase(n) == kModManifestName
                      ? std::to_string(indexes[i]) + "-" + n
                      : n);
  }
  return out;
}

std::optional<std::vector<Piece>> ModZipPieces(const ModManifest& m) {
  const std::string manifest = WriteModManifest(m);
  std::vector<Piece> pieces;
  std::string central;
  // Offset in the zip of the next local header, and after the loop of the central directory. A
  // file named a.ogg of 100 bytes moves it on by 30 + 5 + 100 = 135.
  uint64_t at = 0;
  // 0xffffffff itself is out: in a zip's 32-bit fields it marks a value kept in ZIP64 records,
  // which are not written here. The count 0xffff is reserved in the same way, so at most 65533
  // changes fit beside the manifest.
  auto fits = [](uint64_t v) { return v < 0xffffffffu; };
  const std::vector<unsigned char> json(manifest.begin(), manifest.end());
  const uint32_t jsonCrc = Crc32(0, json);
  std::string h = LocalHeader(kModManifestName, jsonCrc, static_cast<uint32_t>(json.size()));
  central += CentralHeader(kModManifestName, jsonCrc, static_cast<uint32_t>(json.size()), 0);
  at += h.size() + json.size();
  pieces.push_back(Piece::NewBytes(AsBytes(h) ));
  pieces.back().bytes.insert(pieces.back().bytes.end(), json.begin(), json.end());
  // bytes has grown since NewBytes, so size is set again to match.
  pieces.back().size = pieces.back().bytes.size();
  for (std::size_t k = 0; k < m.changes.size(); ++k) {
    const ModChange& c = m.changes[k];
    if (!fits(at) || !fits(c.afterSize)) return std::nullopt;
    const uint32_t size = static_cast<uint32_t>(c.afterSize);
    h = LocalHeader(c.file, c.afterCrc, size);
    central += CentralHeader(c.file, c.afterCrc, size, static_cast<uint32_t>(at));
    pieces.push_back(Piece::NewBytes(AsBytes(h)));
    // Only the place and length of the content are given here; k is the position in m.changes, not
    // the entry number c.index.
    pieces.push_back(Piece::WholeReplacement(static_cast<uint32_t>(k), c.afterSize));
    at += h.size() + c.afterSize;
  }
  // Tests again because the loop's last addition has not been checked yet; with no changes this is
  // the only check on the manifest's own size.
  if (!fits(at) || !fits(at + central.size()) || m.changes.size() + 1 >= 0xffff) return std::nullopt;
  std::string end;
  Put32(&end, 0x06054b50);
  Put16(&end, 0);
  Put16(&end, 0);
  Put16(&end, static_cast<uint32_t>(m.changes.size() + 1));
  Put16(&end, static_cast<uint32_t>(m.changes.size() + 1));
  Put32(&end, static_cast<uint32_t>(central.size()));
  Put32(&end, static_cast<uint32_t>(at));
  Put16(&end, 0);
  pieces.push_back(Piece::NewBytes(AsBytes(central + end)));
  return pieces;
}

}  // namespace libpak
