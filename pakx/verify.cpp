/*
 * Compares a new file, read back through its own handle, with the sources of its pieces, and then
 * the new archive's directory with the old one. Written() cuts completed bytes into jobs on a
 * queue, worker threads take them through RunOne() and Check(), and Finish() queues the rest,
 * helps empty the queue and joins the workers. The queue, the signal and the earliest failure are
 * shared under lock_; the piece starts and the handle are set before a worker begins.
 * CheckEntries() can then skip entries lying in the ranges that PieceCheck lists as unmoved.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/verify.h"

#include <algorithm>
#include <cerrno>

#include "pakx/copy.h"
#include "pakx/directory.h"
#include "pakx/interrupt.h"
#include "pakx/replace_check.h"

namespace pakx {

namespace {

// What one thread checks at a time; a file shorter than this is checked
// on the caller's thread alone.
constexpr uint64_t kJob = 4u << 20;

WriteFailure Differs(const std::string& what) { return WriteFailure::Said("the new archive, read back, " + what); }

}  // namespace

PieceCheck::PieceCheck(io::Io& io, std::span<const Piece> pieces, const PieceSources& from, std::string backPath,
                       std::string outPath, unsigned threads)
    : io_(io),
      pieces_(pieces),
      from_(from),
      backPath_(std::move(backPath)),
      outPath_(std::move(outPath)),
      threads_(threads) {
  // starts_ gets one element more than there are pieces, so starts_[i + 1] is the end of piece i
  // even for the last. Sizes 10, 0 and 5 give 0, 10, 10, 15.
  uint64_t at = 0;
  for (const Piece& p : pieces_) {
    starts_.push_back(at);
    if (p.kind == Piece::Kind::Old && p.from == at) unmoved_.emplace_back(at, at + p.size);
    at += p.size;
  }
  starts_.push_back(at);
}

// Queued jobs are dropped, so each worker ends after the job it is in. The handle is closed last
// because workers read through it. After a full Finish() there is nothing left to join.
PieceCheck::~PieceCheck() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  if (back_ != io::kNoHandle) io_.Close(back_);
}

WriteFailure PieceCheck::ReadBackFailed(int err) const {
  return WriteFailure::Cannot("read back the new archive", outPath_, err);
}

// Tried once only: opened_ is set even on failure, and the error waits in openErr_ for Finish() to
// report.
void PieceCheck::Open() {
  opened_ = true;
  openErr_ = io_.OpenRead(backPath_, &back_);
  if (openErr_ != 0) back_ = io::kNoHandle;
}

// Precondition: upTo never falls below pushed_, as the unsigned difference would wrap. The first
// full block opens the handle and starts threads_ - 1 workers, the caller being the last one in
// Finish().
void PieceCheck::Written(uint64_t upTo) {
  if (upTo - pushed_ < kJob) return;
  if (!opened_) Open();
  if (back_ == io::kNoHandle) return;  // Finish says why
  if (workers_.empty() && threads_ > 1)
    for (unsigned i = 0; i + 1 < threads_; ++i) workers_.emplace_back([this] { Work(); });
  // Only whole blocks are queued here: with nothing pushed and 10 MiB written, 10 % 4 leaves 2 MiB
  // for later and the queue gets [0, 4) and [4, 8) MiB.
  Push(upTo - (upTo - pushed_) % kJob);
}

void PieceCheck::Push(uint64_t upTo) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (; pushed_ < upTo; pushed_ = std::min(pushed_ + kJob, upTo)) jobs_.push_back({pushed_, std::min(pushed_ + kJob, upTo)});
  }
  wake_.notify_all();
}

// A worker leaves only when closing_ is set and the queue is empty, so jobs still queued when
// Finish() closes are done. Another thread may take the job between the wait and RunOne(), which
// then returns false, and the worker waits again.
void PieceCheck::Work() {
  Buffers buffers;
  for (;;) {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    hold.unlock();
    RunOne(&buffers);
  }
}

// A skipped job also returns true, or Finish() would stop before the queue is empty. Jobs that
// begin before the end of the failed piece still run, since they may find an earlier failure.
bool PieceCheck::RunOne(Buffers* buffers) {
  Job job;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (jobs_.empty()) return false;
    job = jobs_.front();
    jobs_.pop_front();
    // Past the first failure nothing can change what is reported.
    if (failedAt_ && starts_[failedAt_->first + 1] <= job.from) return true;
  }
  Check(job, buffers);
  return true;
}

// Keeps the smallest pair of piece and byte, whatever order threads report in: (1, 90) displaces
// (2, 500), and a later (1, 100) is ignored.
void PieceCheck::Fail(std::size_t piece, uint64_t at, WriteFailure failure) {
  std::lock_guard<std::mutex> hold(lock_);
  if (failedAt_ && *failedAt_ <= std::make_pair(piece, at)) return;
  failedAt_ = {piece, at};
  failure_ = std::move(failure);
}

// The search finds the last piece starting at or before job.from. With starts 0, 10, 10, 15 and a
// job from 10 it picks piece 2, passing over the empty piece 1. The first failure ends the job, as
// its later pieces could not be reported before it.
void PieceCheck::Check(const Job& job, Buffers* buffers) {
  // The pieces the job's bytes lie in.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), job.from) - starts_.begin()) - 1;
  for (; i < pieces_.size() && starts_[i] < job.to; ++i) {
    if (const int sig = InterruptSignal()) {
      std::lock_guard<std::mutex> hold(lock_);
      signal_ = sig;
      return;
    }
    const Piece& p = pieces_[i];
    const uint64_t from = std::max(job.from, starts_[i]), to = std::min(job.to, starts_[i + 1]);
    if (from >= to) continue;
    bool equal = true;
    int which = 0, err = 0;
    if (p.kind == Piece::Kind::Bytes) {
      const std::size_t n = static_cast<std::size_t>(to - from), skip = static_cast<std::size_t>(from - starts_[i]);
      buffers->a.resize(n);
      std::size_t got = 0;
      err = io::ReadFully(io_, back_, buffers->a.data(), n, from, &got);
      // A short read counts as a difference, not as a read error.
      equal = got == n && std::equal(buffers->a.begin(), buffers->a.begin() + n, p.bytes.begin() + skip);
    } else {
      err = CompareBytes(io_, back_, from, from_.HandleOf(p), from_.FromOf(p) + (from - starts_[i]), to - from, &equal,
                          &which, &buffers->a, &buffers->b);
    }
    if (err != 0) {
      // which tells the side that failed: 0 is the new file, anything else the piece's source.
      Fail(i, from, which == 0 ? ReadBackFailed(err) : WriteFailure::Cannot("read", from_.PathOf(p), err));
      return;
    }
    if (!equal) {
      // The message gives the start of the piece, not of the job's part, so it reads the same
      // however the bytes were cut into jobs.
      Fail(i, from, Differs("differs from what was written at byte " + std::to_string(starts_[i])));
      return;
    }
  }
}

std::optional<WriteFailure> PieceCheck::Finish(const io::FileId& id, uint64_t size) {
  if (!opened_) Open();
  if (openErr_ != 0) return ReadBackFailed(openErr_);
  uint64_t backSize = 0;
  io::FileId backId;
  if (const int err = io_.Stat(back_, &backSize, &backId)) return ReadBackFailed(err);
  // The file was opened by name, so its identity has to match the one written before its bytes
  // prove anything. These early returns leave running workers to the destructor.
  if (!(backId == id)) return Differs("is another file than the one written");
  if (backSize != size) return Differs("holds " + std::to_string(backSize) + " bytes, not " + std::to_string(size));
  if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
  Push(size);
  Buffers buffers;
  // The caller works beside the workers; with one thread, all comparing happens here.
  while (RunOne(&buffers)) {
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  // Workers may still be inside Check() though the queue is empty. Once they are joined, signal_
  // and the failure can be read without the lock, and clearing the list keeps the destructor from
  // joining them twice.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (signal_ != 0) return WriteFailure::Interrupted(signal_);
  // In file order: a replacement's own check comes before a failure in a
  // later piece.
  const std::size_t failed = failedAt_ ? failedAt_->first : pieces_.size();
  // Without a failure, failed is the number of pieces and is never reached. If piece 5 failed but
  // the replacement in piece 3 has changed, piece 3 is reported.
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (i == failed) return failure_;
    const Piece& p = pieces_[i];
    if (p.kind != Piece::Kind::Replacement) continue;
    if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    // The copy equals the file as it is now; it must also be the file as
    // it was checked (its CRC-32 may be in the directory already).
    const ReplacementFile& f = (*from_.files)[p.replacement];
    const ReplacementVerdict v = CheckBytes(io_, back_, starts_[i], p.size, f.path, f.type ? &*f.type : nullptr, f.force);
    if (v.readError != 0) return ReadBackFailed(v.readError);
    if (v.crc != f.crc || !v.problems.empty()) return WriteFailure::Said("'" + f.path + "' changed while pakx read it");
  }
  return std::nullopt;
}

std::optional<WriteFailure> CheckEntries(io::Io& io, io::Handle back, uint64_t size, const std::string& outPath,
                                         const ArchiveFile& a, const std::vector<ReplacementFile>& files,
                                         const std::vector<std::pair<uint32_t, uint32_t>>& replaced,
                                         const std::vector<std::pair<uint64_t, uint64_t>>& unmoved) {
  auto readFailed = [&](int which, const std::string& other, int err) {
    return which == 0 ? WriteFailure::Cannot("read back the new archive", outPath, err)
                      : WriteFailure::Cannot("read", other, err);
  };
  Directory fresh;
  if (const int err = ReadDirectory(io, back, size, &fresh)) return readFailed(0, {}, err);
  if (!fresh.isPak || fresh.entryCount != a.dir.entryCount || fresh.usable != a.dir.usable)
    return Differs("has another directory");
  // -1 marks an entry that was not replaced; if an entry is listed twice, the later file counts.
  std::vector<int64_t> replacedBy(a.dir.entries.size(), -1);
  for (const auto& [entry, file] : replaced)
    if (entry < replacedBy.size()) replacedBy[entry] = file;
  // The ranges must be sorted, as PieceCheck builds them. UINT64_MAX lets a range starting exactly
  // at from be found: with [0, 100) and [200, 300), 200 to 250 is inside, 90 to 110 is not. An
  // entry spanning two ranges is merely compared again.
  auto inUnmoved = [&](uint64_t from, uint64_t to) {
    auto it = std::upper_bound(unmoved.begin(), unmoved.end(), std::make_pair(from, UINT64_MAX));
    return it != unmoved.begin() && std::prev(it)->first <= from && to <= std::prev(it)->second;
  };
  std::vector<unsigned char> bufA, bufB;
  for (std::size_t i = 0; i < a.dir.entries.size() && i < fresh.entries.size(); ++i) {
    if (const int sig = InterruptSignal()) return WriteFailure::Interrupted(sig);
    const Entry& was = a.dir.entries[i];
    const Entry& now = fresh.entries[i];
    const std::string label = "entry " + std::to_string(i);
    if (was.RawName() != now.RawName()) return Differs("has another name for " + label);
    bool equal = true;
    int which = 0;
    if (replacedBy[i] >= 0) {
      const ReplacementFile& f = files[static_cast<std::size_t>(replacedBy[i])];
      if (!now.InFile(size) || uint64_t(now.size) != f.size) return Differs("has the wrong size for " + label);
      if (const int err = CompareBytes(io, back, uint64_t(now.offset), f.handle, f.offset, f.size, &equal, &which, &bufA, &bufB))
        return readFailed(which, f.path, err);
      if (!equal) return Differs("does not hold '" + f.path + "' as " + label);
    } else if (was.InFile(a.dir.fileSize)) {
      if (!now.InFile(size) || now.size != was.size) return Differs("has the wrong size for " + label);
      const uint64_t from = uint64_t(now.offset), to = from + uint64_t(now.size);
      if (now.offset == was.offset && inUnmoved(from, to)) continue;
      if (const int err = CompareBytes(io, back, from, a.handle, uint64_t(was.offset), uint64_t(was.size), &equal,
                                        &which, &bufA, &bufB))
        return readFailed(which, a.path, err);
      if (!equal) return Differs("changed the bytes of " + label);
    }
  }
  return std::nullopt;
}

}  // namespace pakx
