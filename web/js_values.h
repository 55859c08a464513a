// Values the bindings hand the page: typed-array copies of vectors, and
// libpak's pieces as the page reads them, one object a piece with its kind
// named:
//   {kind: 'old', from, size}             bytes [from, from + size) of the file it is made from
//   {kind: 'replacement', replacement, size}  all of replacement k
//   {kind: 'bytes', bytes, size}          new bytes (a Uint8Array)
#pragma once

#include <emscripten/val.h>

#include <vector>

#include "libpak/pieces.h"

namespace gmeweb {

template <class T>
emscripten::val ArrayCopy(const char* type, const std::vector<T>& v) {
  return emscripten::val::global(type).new_(emscripten::typed_memory_view(v.size(), v.data()));
}

inline emscripten::val Pieces(const std::vector<libpak::Piece>& pieces) {
  using emscripten::val;
  val out = val::array();
  for (const libpak::Piece& p : pieces) {
    val o = val::object();
    o.set("size", static_cast<double>(p.size));
    switch (p.kind) {
      case libpak::Piece::Kind::Old:
        o.set("kind", std::string("old"));
        o.set("from", static_cast<double>(p.from));
        break;
      case libpak::Piece::Kind::Replacement:
        o.set("kind", std::string("replacement"));
        o.set("replacement", p.replacement);
        break;
      case libpak::Piece::Kind::Bytes:
        o.set("kind", std::string("bytes"));
        o.set("bytes", ArrayCopy("Uint8Array", p.bytes));
        break;
    }
    out.call<void>("push", o);
  }
  return out;
}

}  // namespace gmeweb
