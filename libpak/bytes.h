// Integers in bytes, and four-character tags: the one place libpak, pakx
// and the page read or write a field of a file. The archive's own fields,
// Ogg pages, RIFF chunks, Vorbis packets and zip records are little-endian;
// ID3 frames and PNG chunks big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace libpak {

namespace bytes_detail {
template <std::size_t N>
constexpr uint64_t ReadLE(const unsigned char* p) {
  uint64_t v = 0;
  for (std::size_t i = N; i-- > 0;) v = v << 8 | p[i];
  return v;
}
template <std::size_t N>
constexpr uint64_t ReadBE(const unsigned char* p) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < N; ++i) v = v << 8 | p[i];
  return v;
}
template <std::size_t N>
constexpr void WriteLE(unsigned char* p, uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
template <std::size_t N>
constexpr void WriteBE(unsigned char* p, uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (N - 1 - i)));
}
template <std::size_t N, bool BigEndian, class Out>
void Append(Out& out, uint64_t v) {
  unsigned char b[N];
  if constexpr (BigEndian) WriteBE<N>(b, v);
  else WriteLE<N>(b, v);
  out.insert(out.end(), b, b + N);
}
}  // namespace bytes_detail

constexpr uint16_t ReadU16LE(const unsigned char* p) { return static_cast<uint16_t>(bytes_detail::ReadLE<2>(p)); }
constexpr uint32_t ReadU32LE(const unsigned char* p) { return static_cast<uint32_t>(bytes_detail::ReadLE<4>(p)); }
constexpr int32_t ReadI32LE(const unsigned char* p) { return static_cast<int32_t>(ReadU32LE(p)); }
constexpr uint64_t ReadU64LE(const unsigned char* p) { return bytes_detail::ReadLE<8>(p); }
constexpr uint16_t ReadU16BE(const unsigned char* p) { return static_cast<uint16_t>(bytes_detail::ReadBE<2>(p)); }
constexpr uint32_t ReadU32BE(const unsigned char* p) { return static_cast<uint32_t>(bytes_detail::ReadBE<4>(p)); }

constexpr void WriteU16LE(unsigned char* p, uint16_t v) { bytes_detail::WriteLE<2>(p, v); }
constexpr void WriteU32LE(unsigned char* p, uint32_t v) { bytes_detail::WriteLE<4>(p, v); }
constexpr void WriteU64LE(unsigned char* p, uint64_t v) { bytes_detail::WriteLE<8>(p, v); }
constexpr void WriteU32BE(unsigned char* p, uint32_t v) { bytes_detail::WriteBE<4>(p, v); }

// Appending to a growing record: a std::string or a std::vector of bytes.
template <class Out>
void AppendText(Out& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
template <class Out>
void AppendU16LE(Out& out, uint16_t v) { bytes_detail::Append<2, false>(out, v); }
template <class Out>
void AppendU32LE(Out& out, uint32_t v) { bytes_detail::Append<4, false>(out, v); }
template <class Out>
void AppendU64LE(Out& out, uint64_t v) { bytes_detail::Append<8, false>(out, v); }
template <class Out>
void AppendU32BE(Out& out, uint32_t v) { bytes_detail::Append<4, true>(out, v); }

// Whether `bytes` holds `tag` at `at` (false when it ends before the tag
// does): "OggS", "RIFF", a chunk id, a packet's signature.
inline bool HasTag(std::span<const unsigned char> bytes, std::size_t at, std::string_view tag) {
  return at <= bytes.size() && tag.size() <= bytes.size() - at &&
         (tag.empty() || std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0);
}

}  // namespace libpak
