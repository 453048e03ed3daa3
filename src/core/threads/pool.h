// One pool of threads for the work a call splits into independent pieces
// (files of a day, keys of a map, blocks of symbols). Each piece writes only
// its own outputs, so results do not depend on how many threads take part or
// in which order the pieces run. No Python; the caller has released the GIL.
#pragma once

#include <cstddef>
#include <functional>

namespace vx::core::threads {

// The number of threads a call may use: OMP_NUM_THREADS when it holds a
// positive whole number (its first entry where it lists several, as OpenMP
// reads it; joblib's worker processes set it to their share of the cores),
// otherwise the cores this process may run on. Read at every call, so a
// change of the environment takes effect at the next call. At least 1.
int thread_count();

// fn(i) for every i in [0, n), on up to `threads` threads including the
// calling one (thread_count() when `threads` is 0 or less); returns once every
// piece has finished. With one thread, or from inside a piece (nested calls),
// the pieces run on the calling thread in order. Pieces are handed out in
// ascending order. When a piece throws, the pieces not yet started are
// skipped and the exception of the lowest failing index is rethrown here.
// The pool's threads are started at the first call that wants them, all that
// `threads` allows at once, each made ready before it takes a piece; one that
// cannot be started or made ready (no memory) is done without, and a calling
// thread that cannot be made ready gets std::bad_alloc before any piece runs.
// A forked child starts with an empty pool.
void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn, int threads = 0);

// True on a thread while it runs a piece of parallel_for.
bool in_parallel_piece();

}  // namespace vx::core::threads
