// A looping game track rendered the way collectors keep it: the intro, the
// loop a number of times, then either a fade while the loop goes on or
// whatever follows the loop's end in the file. Pure streaming: the decoder
// is opened again (and read up to the loop's start) to play the loop once
// more, so memory stays that of one decoder and one block, whatever the
// length. The seam is sample-exact: after the loop's last frame comes its
// first.
//
// The fade is a raised cosine, gain 0.5 * (1 + cos(pi * i / F)) for frame i
// of the F frames of the fade: 1 at its start, gliding to 0, with no step at
// either end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/convert.h"

namespace audio {

struct RenderOptions {
  unsigned loops = 2;        // times the loop is played, at least 1
  double fadeSeconds = 10;   // the fade after the loops; 0: none
  bool ending = false;       // after the loops, what follows the loop's end; no fade
};

// What a track becomes: pieces of the decoded track in order, and where
// the fade lies in the result.
struct RenderLayout {
  struct Segment {
    uint64_t from = 0;
    uint64_t to = 0;  // kToEnd: as far as the track goes
  };
  static constexpr uint64_t kToEnd = UINT64_MAX;
  std::vector<Segment> segments;
  uint64_t fadeAt = 0;      // the first frame of the fade, in the result
  uint64_t fadeFrames = 0;  // 0: no fade
  std::optional<uint64_t> frames;  // the result's length, when known
  bool looped = false;      // false: the track as it is
  std::string warning;      // a loop that cannot be played, and so was not
};

// The layout for a track of `trackFrames` frames (none: not known) at
// `rate`, its loop as LoopFromComments or Probe found it (a loop `end` of
// RenderLayout::kToEnd runs to the track's end). A loop that lies (empty, backwards, or past the track's end) is
// not played: the track is rendered once, with a warning.
RenderLayout LayOut(std::optional<uint64_t> trackFrames, std::optional<Loop> loop, uint32_t rate,
                    const RenderOptions& options);

// Reads a track through its layout. `open` gives a new decoder at the
// track's start each time it is called; all of them must agree on rate and
// channels.
class Renderer {
 public:
  using Open = std::function<std::unique_ptr<Decoder>()>;
  Renderer(Open open, RenderLayout layout);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  uint32_t Rate() const { return info_.rate; }
  uint32_t Channels() const { return info_.channels; }
  const RenderLayout& Layout() const { return layout_; }
  // Up to `frames` frames of the result into `out`; 0 at its end. Throws
  // Error when the track ends before a piece of the layout does.
  std::size_t Read(float* out, std::size_t frames);

 private:
  void Seek(uint64_t frame);
  Open open_;
  RenderLayout layout_;
  StreamInfo info_;
  std::unique_ptr<Decoder> decoder_;
  uint64_t at_ = 0;       // the decoder's next frame
  std::size_t segment_ = 0;
  bool entered_ = false;  // the decoder is within segment_
  uint64_t made_ = 0;     // frames of the result so far
  std::vector<float> skip_;
};

// Frames of a track counted by decoding it, for a file that does not say.
uint64_t CountFrames(Decoder& decoder);

}  // namespace audio
