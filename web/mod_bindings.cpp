// The page's entry points for mods: the same manifest and zip layout as
// `pakx mod create` (libpak/mod_format.h), the same reader and fit as
// `pakx mod apply` (libpak/mod_read.h), and SHA-256 fed in pieces.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>
#include <vector>

#include "libpak/mod_format.h"
#include "libpak/mod_read.h"
#include "libpak/sha256.h"
#include "web/archive_view.h"
#include "web/js_values.h"

namespace gmeweb {
namespace {

using emscripten::val;

std::vector<unsigned char> BytesOf(const val& array) { return emscripten::convertJSArrayToNumberVector<unsigned char>(array); }

class PageSha256 {
 public:
  void Update(const val& bytes) { sha_.Update(BytesOf(bytes)); }
  std::string Hex() { return libpak::HexDigest(sha_.Final()); }

 private:
  libpak::Sha256 sha_;
};

// `changes`: [{position, beforeSize, beforeCrc, afterSize, afterCrc,
// sha256, head: Uint8Array of the new data's first bytes}] in entry order.
// Returns null when the zip would reach 4 GiB, else {pieces}: the zip as
// pieces (js_values.h), new bytes and change k's new data as replacement k.
val ModZip(const ArchiveView& v, const val& changes, const std::string& name, const std::string& codePage) {
  const auto cp = libpak::ParseCodePage(codePage);
  libpak::ModManifest m;
  m.name = name;
  m.madeBy = "pakx " GME_VERSION;
  std::vector<std::string> names;
  std::vector<uint32_t> indexes;
  const unsigned n = changes["length"].as<unsigned>();
  for (unsigned i = 0; i < n; ++i) {
    const val c = changes[i];
    const libpak::Entry& e = v.Dir().entries[c["position"].as<uint32_t>()];
    libpak::ModChange mc;
    mc.index = e.index;
    mc.name = libpak::DecodeName(e.RawName(), cp ? *cp : libpak::CodePage::Windows1252);
    mc.beforeSize = static_cast<uint64_t>(c["beforeSize"].as<double>());
    mc.beforeCrc = c["beforeCrc"].as<uint32_t>();
    mc.afterSize = static_cast<uint64_t>(c["afterSize"].as<double>());
    mc.afterCrc = c["afterCrc"].as<uint32_t>();
    mc.afterSha256 = c["sha256"].as<std::string>();
    const std::vector<unsigned char> head = BytesOf(c["head"]);
    names.push_back(libpak::ModTrackName(e.RawName(), e.index, head, cp ? *cp : libpak::CodePage::Windows1252));
    indexes.push_back(e.index);
    m.changes.push_back(std::move(mc));
  }
  const std::vector<std::string> files = libpak::ModFileNames(names, indexes);
  for (std::size_t k = 0; k < files.size(); ++k) m.changes[k].file = files[k];
  const auto pieces = libpak::ModZipPieces(m);
  if (!pieces) return val::null();
  val out = val::object();
  out.set("pieces", Pieces(*pieces));
  return out;
}

libpak::CodePage CodePageOf(const std::string& name) {
  const auto cp = libpak::ParseCodePage(name);
  return cp ? *cp : libpak::CodePage::Windows1252;
}

// A mod zip read through File.slice: wanted() is [at, size] or null,
// give() takes those bytes; then problem() ("" or what follows the file's
// name), changes() and assess().
class PageModRead {
 public:
  explicit PageModRead(double size) : r_(static_cast<uint64_t>(size)) {}
  val Wanted() const {
    const auto w = r_.Wanted();
    if (!w) return val::null();
    val a = val::array();
    a.call<void>("push", static_cast<double>(w->at));
    a.call<void>("push", static_cast<double>(w->size));
    return a;
  }
  void Give(const val& bytes) { r_.Give(BytesOf(bytes)); }
  std::string Problem() const { return r_.Problem(); }
  std::string Name() const { return r_.Manifest().name; }
  // [{index, name, file, afterSize, afterCrc, sha256, data, needsCrc}]
  val Changes(const ArchiveView& v, const std::string& codePage) const {
    val out = val::array();
    const libpak::ModManifest& m = r_.Manifest();
    for (std::size_t k = 0; k < m.changes.size(); ++k) {
      const libpak::ModChange& c = m.changes[k];
      val x = val::object();
      x.set("index", c.index);
      x.set("name", libpak::Printable(c.name));
      x.set("file", libpak::Printable(c.file));
      x.set("afterSize", static_cast<double>(c.afterSize));
      x.set("afterCrc", c.afterCrc);
      x.set("sha256", c.afterSha256);
      x.set("data", static_cast<double>(r_.Tracks()[k].data));
      x.set("needsCrc", libpak::ModFitNeedsCrc(v.Dir(), c, CodePageOf(codePage)));
      out.call<void>("push", x);
    }
    return out;
  }
  // {kind: 0 fits, 1 already applied, 2 refused, message}
  val Assess(const ArchiveView& v, unsigned k, double crc, const std::string& codePage) const {
    const libpak::ModFit f =
        libpak::AssessModChange(v.Dir(), r_.Manifest().changes[k], static_cast<uint32_t>(crc), CodePageOf(codePage));
    val out = val::object();
    out.set("kind", static_cast<int>(f.kind));
    out.set("message", f.message);
    return out;
  }
  std::string Hex(double crc) const { return libpak::Hex32(static_cast<uint32_t>(crc)); }

 private:
  libpak::ModReader r_;
};

}  // namespace

EMSCRIPTEN_BINDINGS(gravemire_mods) {
  using namespace emscripten;
  class_<PageSha256>("Sha256").constructor<>().function("update", &PageSha256::Update).function("hex", &PageSha256::Hex);
  function("modZip", &ModZip);
  class_<PageModRead>("ModRead")
      .constructor<double>()
      .function("wanted", &PageModRead::Wanted)
      .function("give", &PageModRead::Give)
      .function("problem", &PageModRead::Problem)
      .function("name", &PageModRead::Name)
      .function("changes", &PageModRead::Changes)
      .function("assess", &PageModRead::Assess)
      .function("hex", &PageModRead::Hex);
}

}  // namespace gmeweb
