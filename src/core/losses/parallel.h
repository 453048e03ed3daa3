// Splitting one large array pass over a few threads. Rows are independent, and
// sums keep the pairwise order: the top splits of the summation tree run on
// their own threads and are combined in the same order, so results do not
// depend on the thread count.
#pragma once

#include "core/losses/pairwise.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vcore::losses {

// Below this many rows a pass stays on the calling thread.
constexpr std::ptrdiff_t kParallelRows = 1 << 16;

// Passes light enough to be bound by memory stay on one thread.
inline int thread_count(std::ptrdiff_t n, bool heavy) {
    if (!heavy || n < kParallelRows) return 1;
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(hw, 1u, 8u));
}

// f(lo, hi) over contiguous row ranges covering [0, n).
template <class F>
void parallel_rows(std::ptrdiff_t n, bool heavy, const F& f) {
    const int t = thread_count(n, heavy);
    if (t == 1) {
        f(std::ptrdiff_t{0}, n);
        return;
    }
    std::vector<std::thread> workers;
    const std::ptrdiff_t chunk = (n + t - 1) / t;
    for (int k = 1; k < t; ++k) {
        std::ptrdiff_t lo = std::min(n, k * chunk), hi = std::min(n, lo + chunk);
        try {
            workers.emplace_back([&f, lo, hi] { f(lo, hi); });
        } catch (const std::system_error&) {
            f(lo, hi);  // no thread to be had: this one does the work
        }
    }
    f(std::ptrdiff_t{0}, std::min(n, chunk));
    for (auto& w : workers) w.join();
}

namespace detail {
template <int K, class F>
Sums<K> split_sum(const F& value, std::ptrdiff_t lo, std::ptrdiff_t n, int depth) {
    if (depth == 0 || n <= 128) return pairwise_sum<K>(value, lo, n);
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    Sums<K> a;
    std::thread left;
    try {
        left = std::thread([&] { a = split_sum<K>(value, lo, n2, depth - 1); });
    } catch (const std::system_error&) {
        a = split_sum<K>(value, lo, n2, depth - 1);  // no thread to be had
    }
    Sums<K> b = split_sum<K>(value, lo + n2, n - n2, depth - 1);
    if (left.joinable()) left.join();
    Sums<K> res;
    for (int k = 0; k < K; ++k) res[k] = a[k] + b[k];
    return res;
}
}  // namespace detail

// pairwise_sum<K>(value, 0, n), bit for bit, on up to thread_count threads.
template <int K, class F>
Sums<K> parallel_pairwise_sum(const F& value, std::ptrdiff_t n, bool heavy) {
    int depth = 0;
    for (int t = thread_count(n, heavy); t > 1; t /= 2) ++depth;
    return detail::split_sum<K>(value, 0, n, depth);
}

}  // namespace vcore::losses
