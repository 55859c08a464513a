// Runs the writes of a plan on a few threads with an outcome that does not
// depend on how many: rows are handed out in order, their messages are
// reported in row order, and a stop at row k (a full disk) cancels every
// row after it, also those that already ran; what cannot be cancelled waits
// for the rows before it (EarlierRows). A row that ran out of space while
// later rows ran goes again alone once they are undone, as it would have
// run with one writer.
#pragma once

#include "pakx/libpak_names.h"  // libpak's names, unqualified

#include <cstddef>
#include <functional>
#include <string>

namespace pakx {

struct RowDone {
  std::string message;  // "" when there is nothing to say
  bool stop = false;    // no row after this one may stay
  bool wrote = false;   // a file was made: cancel() undoes it after a stop
  bool forSpace = false;  // stop for want of space: later rows may have held it
};

// Called by row k: waits until every row before it has ended; false when one
// of them stopped everything, so row k must leave no trace. For what cannot
// be undone after a stop (a file replaced), done just before doing it.
using EarlierRows = std::function<bool(std::size_t k)>;

// How many threads RunRows uses for `threads` and `count` rows.
unsigned WorkersFor(unsigned threads, std::size_t count);

struct PoolRun {
  std::size_t stoppedAt;  // the row that stopped everything, or count
  bool interrupted = false;  // rows were left unstarted for an interrupt
};

// work(k, worker) does row k on thread `worker` (0 to threads - 1; 0 is
// this thread); report(k, message) hears messages in row order, one at a
// time; cancel(k) undoes a row after the stop that wrote before the stop was
// seen. threads <= 1: this thread alone. An interrupt starts no more rows.
// An exception from work() stops at its row as a stop would and is thrown
// again once every thread has ended and the later rows are cancelled.
// A stop for want of space (forSpace) at row k while a later row had
// started: the later rows are cancelled, row k runs again alone (its first
// message unsaid), and the rows after it go on unless it stops again; so
// the files on disk are those one writer leaves.
PoolRun RunRows(std::size_t count, unsigned threads,
                const std::function<RowDone(std::size_t, unsigned, const EarlierRows&)>& work,
                const std::function<void(std::size_t, const std::string&)>& report,
                const std::function<bool(std::size_t)>& cancel);

}  // namespace pakx
