// Splitting one large array pass over the core's thread pool. Rows are
// independent, and sums keep the pairwise order: the top splits of the
// summation tree are summed as separate pieces and combined in the same
// order, so results do not depend on the thread count.
#pragma once

#include "core/losses/pairwise.h"
#include "core/threads/pool.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vcore::losses {

// Below this many rows a pass stays on the calling thread.
constexpr std::ptrdiff_t kParallelRows = 1 << 16;

// Row ranges handed to the threads are whole multiples of this many rows (the
// last one takes the rest), so per-row work done in blocks from a range's
// start sees the same blocks for any thread count.
constexpr std::ptrdiff_t kRowAlign = 256;

// Threads for a pass: one below kParallelRows rows or for passes light enough
// to be bound by memory, else the pool's count (OMP_NUM_THREADS, else the
// usable cores), at most 8.
inline int thread_count(std::ptrdiff_t n, bool heavy) {
    if (!heavy || n < kParallelRows) return 1;
    return std::clamp(vx::core::threads::thread_count(), 1, 8);
}

// f(lo, hi) over contiguous row ranges covering [0, n).
template <class F>
void parallel_rows(std::ptrdiff_t n, bool heavy, const F& f) {
    const int t = thread_count(n, heavy);
    if (t == 1) {
        f(std::ptrdiff_t{0}, n);
        return;
    }
    std::ptrdiff_t chunk = (n + t - 1) / t;
    chunk = (chunk + kRowAlign - 1) / kRowAlign * kRowAlign;
    const std::ptrdiff_t pieces = (n + chunk - 1) / chunk;
    vx::core::threads::parallel_for(
        pieces, [&](std::ptrdiff_t k) { f(k * chunk, std::min(n, (k + 1) * chunk)); }, t);
}

namespace detail {
// The ranges (lo, n) of the summation tree's nodes `depth` levels down, in
// order, split where pairwise_sum splits (halves rounded down to a multiple of
// 8); a node of at most 128 values is not split further.
inline void split_ranges(std::ptrdiff_t lo, std::ptrdiff_t n, int depth,
                         std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>& out) {
    if (depth == 0 || n <= 128) {
        out.emplace_back(lo, n);
        return;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    split_ranges(lo, n2, depth - 1, out);
    split_ranges(lo + n2, n - n2, depth - 1, out);
}

// The pieces' sums combined as the tree combines them: left + right at every node.
template <int K>
Sums<K> combine(std::ptrdiff_t n, int depth, const std::vector<Sums<K>>& sums, std::size_t& next) {
    if (depth == 0 || n <= 128) return sums[next++];
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    Sums<K> a = combine<K>(n2, depth - 1, sums, next);
    Sums<K> b = combine<K>(n - n2, depth - 1, sums, next);
    Sums<K> res;
    for (int k = 0; k < K; ++k) res[k] = a[k] + b[k];
    return res;
}
}  // namespace detail

// pairwise_sum<K>(value, 0, n), bit for bit, on up to thread_count threads.
template <int K, class F>
Sums<K> parallel_pairwise_sum(const F& value, std::ptrdiff_t n, bool heavy) {
    const int t = thread_count(n, heavy);
    if (t == 1) return pairwise_sum<K>(value, 0, n);
    int depth = 0;
    for (int s = t; s > 1; s /= 2) ++depth;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> ranges;
    detail::split_ranges(0, n, depth, ranges);
    std::vector<Sums<K>> sums(ranges.size());
    vx::core::threads::parallel_for(
        static_cast<std::ptrdiff_t>(ranges.size()),
        [&](std::ptrdiff_t i) {
            const F local(value);  // a copy per piece: a value function may keep state of the rows it visits
            sums[i] = pairwise_sum<K>(local, ranges[i].first, ranges[i].second);
        },
        t);
    std::size_t next = 0;
    return detail::combine<K>(n, depth, sums, next);
}

}  // namespace vcore::losses
