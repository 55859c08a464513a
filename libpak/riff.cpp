/*
 * Finds RIFF chunk headers in a byte span and appends whole chunks, padded to an even length; the
 * WAV tagger walks and rebuilds its files with these.
 */
#include "libpak/riff.h"

#include "libpak/bytes.h"

namespace libpak {

bool IsRiffWave(std::span<const unsigned char> head) {
  return libpak::HasTag(head, 0, "RIFF") && libpak::HasTag(head, 8, "WAVE");
}

std::optional<RiffChunk> RiffChunkAt(std::span<const unsigned char> bytes, uint64_t at) {
  // Testing `at` first keeps the subtraction from wrapping, since a walk may pass an End() far
  // beyond the bytes.
  if (at > bytes.size() || bytes.size() - at < kRiffChunkHeaderSize) return std::nullopt;
  const unsigned char* h = bytes.data() + at;
  return RiffChunk{std::string_view(reinterpret_cast<const char*>(h), 4), at, libpak::ReadU32LE(h + kRiffChunkSizeAt)};
}

void AppendRiffChunk(std::vector<unsigned char>& out, std::string_view id, std::span<const unsigned char> data) {
  libpak::AppendText(out, id);
  libpak::AppendU32LE(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
}

}  // namespace libpak
