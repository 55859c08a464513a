// What the entries' own bytes say of them: their content type and audio
// format. The inspector does no I/O. It asks for byte ranges of the file
// (heads, then the tails of Ogg streams, close ones merged into one window)
// and whoever holds the file answers: pakx with reads, the page with
// File.slice. Windows may be answered in any order, short or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libpak/audio.h"
#include "libpak/directory.h"

namespace libpak {

// Bytes [start, end) of the file.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// A window of the file the inspector wants read.
struct ReadRequest {
  uint32_t id = 0;
  ByteRange range;
};

// Ranges close together come in one window of at most kReadWindow bytes;
// a gap wider than kMaxReadGap costs more to read than a window of its own.
inline constexpr uint64_t kReadWindow = uint64_t{1} << 20;
inline constexpr uint64_t kMaxReadGap = uint64_t{64} << 10;

class Inspector {
 public:
  // Type: the first kTypeProbeSize bytes of each entry. Format: also the
  // audio format, from kAudioHeadSize bytes and, for an Ogg stream, a tail
  // of kAudioTailSize bytes or, when its last page starts further back,
  // one as long as the longest page more.
  enum class Depth : uint8_t { Type, Format };

  // Every entry of `entries` (kept by reference: they must outlive the
  // inspector) of a file of `fileSize` bytes.
  Inspector(std::span<const Entry> entries, uint64_t fileSize, Depth depth);
  // Only the entries at `positions` (indexes into `entries`); the others
  // stay unknown.
  Inspector(std::span<const Entry> entries, std::span<const uint32_t> positions, uint64_t fileSize, Depth depth);

  // Up to `max` windows to read next, none when nothing is left to ask; a
  // window stays outstanding until fed. Within one round of asking the
  // windows come in file order.
  std::vector<ReadRequest> PendingReads(std::size_t max);
  // The parts of outstanding window `id` that feeding it can read: bytes
  // outside them may be anything. Empty for an unknown id.
  std::vector<ByteRange> Pieces(uint32_t id) const;
  // The bytes of outstanding window `id` from its start; fewer when the
  // file ended early (its entries that then miss bytes end early).
  void Feed(uint32_t id, std::span<const unsigned char> bytes);
  // Window `id` could not be read; returns the positions of its entries,
  // whose inspection failed.
  std::vector<uint32_t> FeedFailed(uint32_t id);
  // Every entry inspected, ended early or failed.
  bool Done() const { return unfinished_ == 0; }

  // Of entry `position`:
  bool TypeKnown(uint32_t position) const { return info_[position].typeKnown; }
  ContentType Type(uint32_t position) const { return static_cast<ContentType>(info_[position].type); }
  // Depth Format: channels, rate and (when known) duration.
  std::optional<AudioFormat> Format(uint32_t position) const;
  // Bytes it needed were not there: the file is shorter than it was.
  bool EndedEarly(uint32_t position) const { return info_[position].endedEarly; }
  bool Failed(uint32_t position) const { return info_[position].failed; }

 private:
  enum class Stage : uint8_t { Head, Tail, LongTail, Done };
  struct Info {
    Stage stage = Stage::Done;
    uint8_t type = 0;  // ContentType
    bool typeKnown = false;
    bool hasFormat = false;
    bool outstanding = false;
    bool endedEarly = false;
    bool failed = false;
    uint32_t channels = 0, sampleRate = 0, serial = 0;
    double duration = -1;  // < 0: unknown
  };
  struct Window {
    uint32_t id = 0;
    ByteRange range;
    std::vector<uint32_t> positions;
  };

  void Start(uint32_t position);
  // The bytes the entry's current stage needs, empty when none.
  ByteRange Want(uint32_t position) const;
  ByteRange WantAt(uint32_t position, Stage stage) const;
  void Advance(uint32_t position, std::span<const unsigned char> bytes);
  void AdvanceHead(uint32_t position, std::span<const unsigned char> bytes);
  void AdvanceTail(uint32_t position, std::span<const unsigned char> bytes);
  void Finish(uint32_t position);
  bool Waiting(uint32_t position) const;
  void StartRound();
  // The next window of the round; none when the round is over.
  std::optional<Window> NextWindow();
  std::vector<Window>::iterator FindWindow(uint32_t id);
  std::vector<Window>::const_iterator FindWindow(uint32_t id) const;

  std::span<const Entry> entries_;
  uint64_t fileSize_ = 0;
  Depth depth_ = Depth::Format;
  std::vector<Info> info_;
  std::vector<Window> outstanding_;
  std::vector<uint32_t> queue_;  // entries to read this round, by start of their range
  std::size_t queued_ = 0;       // how much of queue_ is handed out
  std::size_t unfinished_ = 0;
  uint32_t nextId_ = 1;
};

}  // namespace libpak
