// Rendering looped tracks: the layout (which frames of the track, in what
// order, and where the fade lies) and the reader that plays it.
#include "audio/render.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kSkipBlock = 4096;

}  // namespace

RenderLayout LayOut(std::optional<uint64_t> trackFrames, std::optional<Loop> loop, uint32_t rate,
                    const RenderOptions& options) {
  RenderLayout l;
  l.frames = trackFrames;
  // The whole track as one open-ended piece is the answer for each early return below; only a
  // playable loop replaces it.
  l.segments.push_back({0, RenderLayout::kToEnd});
  if (!loop) return l;
  if (!trackFrames) {
    l.warning = "its length is not known, so its loop was not played";
    return l;
  }
  const uint64_t n = *trackFrames;
  const uint64_t end = loop->end == RenderLayout::kToEnd ? n : loop->end;
  const std::string shown =
      "its loop (samples " + std::to_string(loop->start) + " to " + std::to_string(end) + ")";
  // Checked before any subtraction: past this point the loop's length is at least 1, so it cannot
  // wrap and the fade's loop below always advances.
  if (loop->start >= end) {
    l.warning = shown + " is empty; rendered once, as it is";
    return l;
  }
  if (end > n) {
    l.warning = shown + " ends past the track's " + std::to_string(n) + " samples; rendered once, as it is";
    return l;
  }
  l.looped = true;
  // The first piece holds the intro and the first pass of the loop, so only loops - 1 more follow.
  // A loop from 100 to 500 played 3 times gives 0-500, 100-500, 100-500, and `made` is 500 + 2 *
  // 400 = 1300.
  l.segments = {{0, end}};
  const uint64_t length = end - loop->start;
  const unsigned loops = std::max(1u, options.loops);
  for (unsigned i = 1; i < loops; ++i) l.segments.push_back({loop->start, end});
  uint64_t made = end + (loops - 1) * length;
  if (options.ending) {
    if (end < n) l.segments.push_back({end, n});
    l.frames = made + (n - end);
    return l;
  }
  const double fade = std::max(0.0, options.fadeSeconds) * rate;
  l.fadeAt = made;
  l.fadeFrames = static_cast<uint64_t>(std::llround(fade));
  // A fade may outlast the loop and then goes round it again: 1000 frames over a loop of 400
  // become pieces of 400, 400 and 200.
  for (uint64_t left = l.fadeFrames; left != 0;) {
    const uint64_t take = std::min(left, length);
    l.segments.push_back({loop->start, loop->start + take});
    left -= take;
  }
  l.frames = made + l.fadeFrames;
  return l;
}

Renderer::Renderer(Open open, RenderLayout layout) : open_(std::move(open)), layout_(std::move(layout)) {
  decoder_ = open_();
  info_ = decoder_->Info();
}

Renderer::~Renderer() = default;

void Renderer::Seek(uint64_t frame) {
  // Reading only goes forward, so a target behind the current position needs a new decoder,
  // counted from 0 again.
  if (frame < at_) {
    decoder_ = open_();
    if (decoder_->Info().rate != info_.rate || decoder_->Info().channels != info_.channels)
      throw Error("the track decoded differently the second time");
    at_ = 0;
  }
  skip_.resize(kSkipBlock * info_.channels);
  while (at_ < frame) {
    const std::size_t got = decoder_->Read(skip_.data(), static_cast<std::size_t>(std::min<uint64_t>(kSkipBlock, frame - at_)));
    if (got == 0) throw Error("the track ends at sample " + std::to_string(at_) + ", before its loop starts");
    at_ += got;
  }
}

// Keeps going across pieces and short decoder reads until `frames` are made, so a smaller count
// means the layout has run out.
std::size_t Renderer::Read(float* out, std::size_t frames) {
  const uint32_t channels = info_.channels;
  std::size_t done = 0;
  while (done < frames && segment_ < layout_.segments.size()) {
    const RenderLayout::Segment& s = layout_.segments[segment_];
    if (!entered_) {
      // No seek when the decoder already stands there, as for the ending, which starts where the
      // last loop pass stopped.
      if (at_ != s.from) Seek(s.from);
      entered_ = true;
    }
    const uint64_t want = s.to == RenderLayout::kToEnd ? frames - done : std::min<uint64_t>(frames - done, s.to - at_);
    // An empty piece is passed over here; a read of 0 frames would otherwise look like the track
    // ending early.
    if (want == 0) {
      ++segment_;
      entered_ = false;
      continue;
    }
    float* block = out + done * channels;
    const std::size_t got = decoder_->Read(block, static_cast<std::size_t>(want));
    if (got == 0) {
      if (s.to != RenderLayout::kToEnd)
        throw Error("the track ends at sample " + std::to_string(at_) + ", before sample " + std::to_string(s.to));
      ++segment_;
      entered_ = false;
      continue;
    }
    if (layout_.fadeFrames != 0) {
      const uint64_t fadeEnd = layout_.fadeAt + layout_.fadeFrames;
      for (std::size_t i = 0; i < got; ++i) {
        // The fade goes by the position in the result, not by at_, which jumps back at each loop;
        // so it runs on smoothly across pieces and calls.
        const uint64_t o = made_ + i;
        if (o < layout_.fadeAt || o >= fadeEnd) continue;
        const double x = static_cast<double>(o - layout_.fadeAt) / static_cast<double>(layout_.fadeFrames);
        const auto gain = static_cast<float>(0.5 * (1.0 + std::cos(kPi * x)));
        for (uint32_t c = 0; c < channels; ++c) block[i * channels + c] *= gain;
      }
    }
    at_ += got;
    made_ += got;
    done += got;
    // Only marks the piece as done; reopening for the next one waits until more frames are wanted.
    if (s.to != RenderLayout::kToEnd && at_ == s.to) {
      ++segment_;
      entered_ = false;
    }
  }
  return done;
}

// Reads the decoder to its end, so playing the track afterwards takes another one.
uint64_t CountFrames(Decoder& decoder) {
  std::vector<float> block(kSkipBlock * std::max<uint32_t>(1, decoder.Info().channels));
  uint64_t n = 0;
  while (const std::size_t got = decoder.Read(block.data(), kSkipBlock)) n += got;
  return n;
}

}  // namespace audio
