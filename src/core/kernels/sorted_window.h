// The sorted window shared by the rolling quantiles: the plain quantile of the
// rolling statistics, the rolling weighted-quantile kernel and the high/low
// quantile family's levels.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vx::core::kernels {

// The interpolation step of the weighted quantiles: the first k with C_k > T
// decides between v_(k-1) and v_k.
inline double interpolate(double v_prev, double v_k, double t, double c_prev, double c_k) {
    return v_prev + (v_k - v_prev) * ((t - c_prev) / (c_k - c_prev));
}

// x + 1 + 1 + ... (k times), each addition rounded as the plain loop rounds
// it, in O(log) steps: between two powers of two every addition of 1 is exact,
// so only the additions that cross a power of two need the hardware.
inline double add_ones(double x, std::int64_t k) {
    constexpr double kSafe = 4503599627370496.0;  // 2^52: integers and their sums stay exact
    while (k > 0) {
        if (!(x >= 0.0 && x < kSafe) || k >= static_cast<std::int64_t>(kSafe)) {  // not reached by the kernels
            for (; k > 0; --k) x = x + 1.0;
            return x;
        }
        if (static_cast<double>(static_cast<std::int64_t>(x)) == x) return x + static_cast<double>(k);
        const std::uint64_t exp_bits = std::bit_cast<std::uint64_t>(x) >> 52;
        if (exp_bits == 0) {  // subnormal: one rounded step reaches 1
            x = x + 1.0;
            --k;
            continue;
        }
        const double bound = std::bit_cast<double>((exp_bits + 1) << 52);  // smallest power of two above x
        const double room = bound - x;                                     // exact
        std::int64_t exact = static_cast<std::int64_t>(room);               // additions that stay below bound
        if (static_cast<double>(exact) == room) --exact;
        if (exact >= k) return x + static_cast<double>(k);
        x = x + static_cast<double>(exact);  // exact
        k -= exact;
        x = x + 1.0;  // the one rounded addition
        --k;
    }
    return x;
}

// First index of the sorted a[0..n) whose value is above x (upper) or not
// below x (lower); branch-free, as these run for every bar and row.
inline std::size_t upper_index(const double* a, std::size_t n, double x) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = (base[half] <= x) ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base <= x);
}

inline std::size_t lower_index(const double* a, std::size_t n, double x) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = (base[half] < x) ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + (*base < x);
}

// A window of values kept sorted by (value, entry id), missing values left
// out by the caller: ids grow with time, so equal values keep input order.
// Answers the plain linear quantile, and with MergedWindow the weighted
// quantile of the window joined by one more value.
struct SortedWindow {
    std::vector<double> v;
    std::vector<std::int64_t> bar;
    std::size_t n = 0;

    explicit SortedWindow(std::size_t cap) : v(cap), bar(cap) {}
    void clear() { n = 0; }
    // The newest bar goes after every equal value: input order among ties.
    void insert(double value, std::int64_t b) {
        // searched with branches: one insertion per bar, where the branch-free
        // search's chain of dependent loads costs more than a mispredict
        std::size_t pos = static_cast<std::size_t>(std::upper_bound(v.data(), v.data() + n, value) - v.data());
        std::memmove(&v[pos + 1], &v[pos], (n - pos) * sizeof(double));
        std::memmove(&bar[pos + 1], &bar[pos], (n - pos) * sizeof(std::int64_t));
        v[pos] = value;
        bar[pos] = b;
        ++n;
    }
    std::size_t find(double value, std::int64_t b) const {
        std::size_t pos = static_cast<std::size_t>(std::lower_bound(v.data(), v.data() + n, value) - v.data());
        while (bar[pos] != b) ++pos;
        return pos;
    }
    void erase(double value, std::int64_t b) {
        std::size_t pos = find(value, b);
        std::memmove(&v[pos], &v[pos + 1], (n - pos - 1) * sizeof(double));
        std::memmove(&bar[pos], &bar[pos + 1], (n - pos - 1) * sizeof(std::int64_t));
        --n;
    }
    // Position of x after every equal value.
    std::size_t upper(double x) const { return upper_index(v.data(), n, x); }
    // Linear interpolation between order statistics at q * (n - 1), n >= 1.
    double linear_quantile(double q) const {
        if (n == 1) return v[0];
        const double h = q * static_cast<double>(n - 1);
        const auto idx = static_cast<std::size_t>(h);
        if (static_cast<double>(idx) == h) return v[idx];
        const double lo = v[idx], hi = v[idx + 1];
        return lo + (hi - lo) * (h - static_cast<double>(idx));
    }
};

// One window as the weighted quantile sees it: the sorted complete-bar values
// with the open-bar value p inserted at `cpos`; every weight is 1 except the
// open bar's (fp) and, when present, the oldest bar's (fo, at merged position
// `apos`). quantile(q) is calculate_weighted_quantile of that sequence, its
// running sums added in the same order.
struct MergedWindow {
    const double* sv;
    std::int64_t nv;  // complete-bar values
    double p;
    std::int64_t cpos;
    double fp;
    std::int64_t apos;  // -1: the oldest bar is missing
    double fo;

    std::int64_t size() const { return nv + 1; }
    double value(std::int64_t j) const { return j < cpos ? sv[j] : (j == cpos ? p : sv[j - 1]); }
    double weight(std::int64_t j) const { return j == cpos ? fp : (j == apos ? fo : 1.0); }

    // acc plus the weights of positions from .. to - 1, added one by one.
    double add_range(double acc, std::int64_t from, std::int64_t to) const {
        std::int64_t s1 = cpos, s2 = apos;
        double w1 = fp, w2 = fo;
        if (s2 >= 0 && s2 < s1) {
            std::swap(s1, s2);
            std::swap(w1, w2);
        }
        if (s1 >= from && s1 < to) {
            acc = add_ones(acc, s1 - from) + w1;
            from = s1 + 1;
        }
        if (s2 >= from && s2 < to) {
            acc = add_ones(acc, s2 - from) + w2;
            from = s2 + 1;
        }
        return add_ones(acc, to - from);
    }

    double quantile(double q) const {
        const std::int64_t n = size();
        if (q == 0.0) return value(0);
        if (q == 1.0) return value(n - 1);
        // Every weight is at most 1 and all but two are 1, so the running sum
        // crosses the target within a few positions of floor(target). Place the
        // scan from an estimate of the target, so that the sum up to the scan's
        // start and the total come from one pass.
        const double estimate =
            (1.0 - q) * weight(0) + (static_cast<double>(n - (apos < 0 ? 1 : 2)) + fp + (apos < 0 ? 0.0 : fo)) * q;
        std::int64_t lo = 0;
        if (estimate >= static_cast<double>(n)) lo = n - 1;
        else if (estimate >= 4.0) lo = static_cast<std::int64_t>(estimate) - 3;
        double prev = add_range(0.0, 0, lo);
        const double total = add_range(prev, lo, n);
        const double target = (1.0 - q) * weight(0) + total * q;
        if (std::isnan(target)) return value(n - 1);
        if (lo > 0 && prev > target) {
            lo = 0;
            prev = 0.0;
        }
        for (std::int64_t k = lo; k < n; ++k) {
            const double cur = prev + weight(k);
            if (cur > target) return k == 0 ? value(0) : interpolate(value(k - 1), value(k), target, prev, cur);
            prev = cur;
        }
        return value(n - 1);
    }
};

}  // namespace vx::core::kernels
