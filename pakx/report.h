// Exit codes and the two output streams of pakx.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/select.h"
#include "pakx/io.h"

namespace pakx {

inline constexpr int kExitOk = 0;
inline constexpr int kExitPartial = 1;     // some entries failed, or check found problems
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadArchive = 3;  // cannot be read, or not a pak file
// Interrupted by SIGINT/SIGTERM (Ctrl+C on Windows): 128 + signal number.

// The reporters take the installed Io (io::Current()) where they start, as
// a command does: standard error at each Error(), standard output when an
// Output is made.

// "pakx: " + line + "\n" on standard error, unbuffered.
void Error(std::string_view line);
// "cannot <verb> '<path>': <reason>".
std::string CannotMessage(std::string_view verb, std::string_view path, int err);

// "512 bytes", "10.2 MiB": an amount as the summary lines give it.
std::string Amount(uint64_t bytes);

// "no entry matches 'x'", with the hint when there is one.
std::string NoMatchMessage(const Selector::Miss& miss);

// Buffered standard output; flushed in large blocks and at Flush().
class Output {
 public:
  Output();
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void Put(std::string_view text);
  // 0 or the errno of the failed write.
  int Flush();
  int error() const { return error_; }

 private:
  io::Io& io_;
  std::string buffer_;
  io::Handle handle_ = io::kNoHandle;
  int error_ = 0;
};

}  // namespace pakx
