/*
 * Builds pakx's messages and writes them to the standard streams through the I/O seam. Error
 * writes at once; Output gathers text into blocks and remembers the first failure, so a command
 * can put all its text and learn the outcome from one last Flush.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/report.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace pakx {

namespace {
constexpr std::size_t kOutputBlock = 64 * 1024;
}

void Error(std::string_view line) {
  io::Io& io = io::Current();
  io::Handle err = io::kNoHandle;
  if (io.StdHandle(io::StdStream::Error, &err) != 0) return;
  std::string text = "pakx: ";
  text += line;
  text += '\n';
  io::WriteFully(io, err, text.data(), text.size());  // nowhere left to report a failure
}

std::string CannotMessage(std::string_view verb, std::string_view path, int err) {
  std::string m = "cannot ";
  m += verb;
  m += " '";
  m += path;
  m += "': ";
  m += io::ErrorText(err);
  return m;
}

std::string Amount(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // 10,700,000 bytes is 10449.2 KiB, then 10.2 MiB. The bound on u stops at TiB, where the number
  // just grows.
  for (; v >= 1024 && u + 1 < std::size(units); ++u) v /= 1024;
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
  return b;
}

std::string NoMatchMessage(const Selector::Miss& miss) {
  std::string m = "no entry matches '" + miss.selector + "'";
  if (!miss.hint.empty()) m += "; " + miss.hint;
  return m;
}

Output::Output() : io_(io::Current()) {
  if (io_.StdHandle(io::StdStream::Output, &handle_) != 0) handle_ = io::kNoHandle;
  buffer_.reserve(kOutputBlock);
}

// The result is lost here; a command whose exit code depends on it calls Flush itself first.
Output::~Output() { Flush(); }

void Output::Put(std::string_view text) {
  buffer_ += text;
  if (buffer_.size() >= kOutputBlock) Flush();
}

int Output::Flush() {
  // After a failure later text is dropped and the first errno returned again.
  if (buffer_.empty() || error_ != 0) {
    buffer_.clear();
    return error_;
  }
  // Having no standard output becomes EBADF, but only once there is text to write.
  error_ = handle_ == io::kNoHandle ? EBADF : io::WriteFully(io_, handle_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return error_;
}

}  // namespace pakx
