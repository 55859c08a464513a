// Reading back what was written: every byte of a new file against where
// its piece came from, and a new archive's directory entry by entry.
//
// PieceCheck compares while the file is being written: each block the
// writer completes is read back through a second handle (opened by the
// temporary's name, so the name is known to hold the file written) on a
// few threads, beside the kernel's copy and its writeback. What it says
// does not depend on how many threads ran, nor on how the work was cut:
// the failure reported is that of the first piece, as a check from the
// first byte to the last would find it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "libpak/pieces.h"
#include "pakx/archive_file.h"
#include "pakx/copy.h"
#include "pakx/io.h"
#include "pakx/output/temp_file.h"
#include "pakx/write_pieces.h"

namespace pakx {

class PieceCheck {
 public:
  // `backPath`: the temporary to read back, by name; `outPath` names the
  // new file in messages ("cannot read back the new archive '<outPath>'").
  // threads <= 1: everything on the caller's thread, in Finish().
  PieceCheck(io::Io& io, std::span<const Piece> pieces, const PieceSources& from, std::string backPath,
             std::string outPath, unsigned threads);
  ~PieceCheck();
  PieceCheck(const PieceCheck&) = delete;
  PieceCheck& operator=(const PieceCheck&) = delete;

  // The writer's news: the first upTo bytes are complete.
  void Written(uint64_t upTo);
  // Everything is written (`id` the file written, `size` its length):
  // checks what is left, waits for the threads; nothing, or the first
  // failure. Replacements are also checked against what they were when
  // replace looked at them (their CRC-32 and pre-flight).
  std::optional<WriteFailure> Finish(const io::FileId& id, uint64_t size);
  // The read-back handle (open after Finish said nothing), and the pieces
  // copied from where they stay in the old file, as ranges of the new file.
  io::Handle back() const { return back_; }
  const std::vector<std::pair<uint64_t, uint64_t>>& unmoved() const { return unmoved_; }

 private:
  struct Job {
    uint64_t from, to;
  };
  struct Buffers {
    std::vector<unsigned char> a, b;
  };
  void Open();
  void Push(uint64_t upTo);
  void Work();
  bool RunOne(Buffers* buffers);  // false: no job left
  void Check(const Job& job, Buffers* buffers);
  void Fail(std::size_t piece, uint64_t at, WriteFailure failure);
  WriteFailure ReadBackFailed(int err) const;

  io::Io& io_;
  std::span<const Piece> pieces_;
  const PieceSources& from_;
  std::string backPath_, outPath_;
  unsigned threads_;
  std::vector<uint64_t> starts_;  // of each piece in the new file, and the end
  std::vector<std::pair<uint64_t, uint64_t>> unmoved_;
  io::Handle back_ = io::kNoHandle;
  int openErr_ = 0;
  bool opened_ = false;
  uint64_t pushed_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  int signal_ = 0;
  // The first failure: its piece and byte.
  std::optional<std::pair<std::size_t, uint64_t>> failedAt_;
  std::optional<WriteFailure> failure_;
  std::vector<std::thread> workers_;
};

// The new archive's directory (in `back`, `size` bytes) against the old
// one's: the same entries by count and name, unchanged entries with their
// bytes, replaced entries (`replaced`: entry → index into files) holding
// the files' bytes. Entries inside `unmoved` ranges were compared already.
std::optional<WriteFailure> CheckEntries(io::Io& io, io::Handle back, uint64_t size, const std::string& outPath,
                                         const ArchiveFile& a, const std::vector<ReplacementFile>& files,
                                         const std::vector<std::pair<uint32_t, uint32_t>>& replaced,
                                         const std::vector<std::pair<uint64_t, uint64_t>>& unmoved);

}  // namespace pakx
