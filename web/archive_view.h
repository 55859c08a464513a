// An archive as the page sees it. The page owns the file and reads only
// the byte ranges asked for here: the directory first, then windows of
// entry heads and tails for each entry's type and audio format. Everything
// the page shows or saves under a name comes from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <memory>
#include <unordered_map>
#include <vector>

#include "libpak/audio.h"
#include "libpak/directory.h"
#include "libpak/inspector.h"
#include "libpak/names.h"

namespace gmeweb {

using libpak::ByteRange;
using libpak::ReadRequest;

// Directories larger than this are refused: the page keeps every entry.
inline constexpr uint64_t kMaxDirectoryBytes = uint64_t{256} << 20;

// What a row shows.
struct RowText {
  uint32_t index = 0;
  std::string name;     // decoded, control characters as '?'
  std::string type;     // "ogg", "wav", "data"; "" until known
  double size = 0;      // entry size; negative sizes as they are
  bool sizeKnown = true;  // false: it derives from a slot past the end of the file
  std::string duration; // seconds with 3 decimals, "" when unknown
  std::string length;   // as players show it ("0:01", "1:05:09"), by the same rule as pakx; "" when unknown
  uint32_t channels = 0;   // 0: unknown
  uint32_t sampleRate = 0; // 0: unknown
  std::string problem;  // why it cannot be played or saved, "" when it can
};

class ArchiveView {
 public:
  // How much of the file's start to read first.
  static uint64_t FirstRead(uint64_t fileSize);
  // Given the first read, the bytes from the start that hold the whole
  // directory (at most the file), or 0 when the first read already tells
  // everything (too short, not a pak file).
  static uint64_t DirectoryBytes(std::span<const unsigned char> prefix, uint64_t fileSize);

  // Lists the archive from a prefix of DirectoryBytes bytes. Returns ""
  // or why the file cannot be listed; on failure the view is unchanged.
  std::string Open(std::span<const unsigned char> prefix, uint64_t fileSize,
                   libpak::CodePage cp = libpak::CodePage::Windows1252);

  uint32_t Count() const { return static_cast<uint32_t>(dir_.entries.size()); }
  uint64_t FileSize() const { return dir_.fileSize; }
  // Sum of the sizes of the entries that can be saved.
  uint64_t GoodBytes() const;
  RowText Row(uint32_t position) const;
  // Known and the data is in the file.
  bool Usable(uint32_t position) const;
  bool Playable(uint32_t position) const;  // usable ogg or wav
  // The type is read, so SaveName has its extension.
  bool Saveable(uint32_t position) const { return Usable(position) && inspector_->TypeKnown(position); }
  ByteRange Data(uint32_t position) const;
  libpak::ContentType Type(uint32_t position) const { return inspector_->Type(position); }
  std::optional<libpak::AudioFormat> Format(uint32_t position) const { return inspector_->Format(position); }
  std::string SaveName(uint32_t position) const;

  // Entry positions whose decoded name matches: a glob when `pattern` has
  // * or ?, else a substring ignoring ASCII case. "" matches all.
  std::vector<uint32_t> Filter(const std::string& pattern) const;

  // Up to `max` windows to read next (libpak's inspector decides), none
  // when every type and format is known. A window stays outstanding until
  // fed.
  std::vector<ReadRequest> PendingReads(std::size_t max);
  // The bytes of an outstanding window (fewer when the file ends early).
  void Feed(uint32_t id, std::span<const unsigned char> bytes);
  // The window could not be read: its entries get `message`.
  void FeedFailed(uint32_t id, const std::string& message);
  bool Inspected() const { return inspector_->Done(); }

  // The zip's members: the saveable entries among `positions`, in that
  // order, under unique names. Needs Inspected().
  struct ZipItem {
    uint32_t position;
    std::string name;
  };
  std::vector<ZipItem> ZipPlan(const std::vector<uint32_t>& positions) const;

  const libpak::Directory& Dir() const { return dir_; }

 private:
  libpak::Directory dir_;
  libpak::CodePage cp_ = libpak::CodePage::Windows1252;
  std::vector<std::string> names_;  // decoded, for filtering
  // Of dir_'s entries.
  std::unique_ptr<libpak::Inspector> inspector_ =
      std::make_unique<libpak::Inspector>(std::span<const libpak::Entry>{}, 0, libpak::Inspector::Depth::Format);
  std::unordered_map<uint32_t, std::string> readErrors_;
};

}  // namespace gmeweb
