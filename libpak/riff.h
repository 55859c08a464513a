// RIFF (WAV) chunks: the layout, a walk over the chunks in bytes at hand,
// and a chunk writer.
//
//   0  "RIFF"   4  size of what follows (4)   8  "WAVE"
//   12 chunks: id (4), size (4), `size` bytes of data, one pad byte (0)
//      after an odd size. "fmt " (format, channels, rate, byte rate, block
//      align, bits per sample), "data" (the samples), LIST/INFO, "id3 "...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace libpak {

inline constexpr std::size_t kRiffHeaderSize = 12;  // "RIFF", size, "WAVE": the first chunk follows
inline constexpr std::size_t kRiffSizeAt = 4;
inline constexpr std::size_t kRiffChunkHeaderSize = 8;
inline constexpr std::size_t kRiffChunkSizeAt = 4;

// A chunk's header, `at` its position in the bytes walked.
struct RiffChunk {
  std::string_view id;  // four characters, within the bytes walked
  uint64_t at = 0;
  uint32_t size = 0;  // of its data, without the pad byte
  uint64_t DataAt() const { return at + kRiffChunkHeaderSize; }
  // Where the next chunk starts: after the header, the data and the pad.
  uint64_t End() const { return at + kRiffChunkHeaderSize + size + (size & 1u); }
};

// "RIFF" and "WAVE".
bool IsRiffWave(std::span<const unsigned char> head);

// The chunk header at `at` of `bytes`, when its eight bytes are there (the
// data need not be). Walk: for (auto c = RiffChunkAt(b, at); c; c = RiffChunkAt(b, c->End())).
std::optional<RiffChunk> RiffChunkAt(std::span<const unsigned char> bytes, uint64_t at);

// Appends a chunk: id, size, data and the pad byte after an odd size.
void AppendRiffChunk(std::vector<unsigned char>& out, std::string_view id, std::span<const unsigned char> data);

}  // namespace libpak
