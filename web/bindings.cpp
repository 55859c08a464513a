// The page's entry points into the archive code. Bytes cross as typed
// arrays, positions and sizes as numbers (exact below 2^53).
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <ctime>
#include <memory>
#include <vector>

#include "web/archive_view.h"
#include "web/stored_zip.h"

namespace gmeweb {
namespace {

using emscripten::val;

val Uint8Copy(const std::string& s) {
  return val::global("Uint8Array").new_(emscripten::typed_memory_view(s.size(), reinterpret_cast<const uint8_t*>(s.data())));
}

template <class T>
val ArrayCopy(const char* type, const std::vector<T>& v) {
  return val::global(type).new_(emscripten::typed_memory_view(v.size(), v.data()));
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
  const auto cp = pakx::ParseCodePage(codePage);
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

uint32_t Crc(uint32_t crc, const Inbox& in) { return Crc32(crc, in.Bytes()); }

std::string Name(const ArchiveView& v, uint32_t position) { return position < v.Count() ? v.SaveName(position) : ""; }
RowText Row(const ArchiveView& v, uint32_t position) { return position < v.Count() ? v.Row(position) : RowText{}; }
bool Playable(const ArchiveView& v, uint32_t position) { return position < v.Count() && v.Playable(position); }
bool Saveable(const ArchiveView& v, uint32_t position) { return position < v.Count() && v.Saveable(position); }
std::string Type(const ArchiveView& v, uint32_t position) {
  return position < v.Count() ? std::string(pakx::TypeName(v.Type(position))) : "";
}
double EntryCount(const ArchiveView& v) { return v.Dir().entryCount; }
double GoodBytes(const ArchiveView& v) { return static_cast<double>(v.GoodBytes()); }
double FileSize(const ArchiveView& v) { return static_cast<double>(v.FileSize()); }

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
  function("crc32", &Crc);
}

}  // namespace gmeweb
