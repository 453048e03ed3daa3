#include "core/kernels/weighted_quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace vx::core::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The interpolation step shared by both kernels: the first k with C_k > T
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

// A window of complete-bar values kept sorted by (value, bar), NaN left out.
struct SortedWindow {
    std::vector<double> v;
    std::vector<std::int64_t> bar;
    std::size_t n = 0;

    explicit SortedWindow(std::size_t cap) : v(cap), bar(cap) {}
    void clear() { n = 0; }
    // The newest bar goes after every equal value: input order among ties.
    void insert(double value, std::int64_t b) {
        std::size_t pos = upper_index(v.data(), n, value);
        std::memmove(&v[pos + 1], &v[pos], (n - pos) * sizeof(double));
        std::memmove(&bar[pos + 1], &bar[pos], (n - pos) * sizeof(std::int64_t));
        v[pos] = value;
        bar[pos] = b;
        ++n;
    }
    std::size_t find(double value, std::int64_t b) const {
        std::size_t pos = lower_index(v.data(), n, value);
        while (bar[pos] != b) ++pos;
        return pos;
    }
    void erase(double value, std::int64_t b) {
        std::size_t pos = find(value, b);
        std::memmove(&v[pos], &v[pos + 1], (n - pos - 1) * sizeof(double));
        std::memmove(&bar[pos], &bar[pos + 1], (n - pos - 1) * sizeof(std::int64_t));
        --n;
    }
};

// One window as the quantile sees it: the sorted complete-bar values with the
// open-bar value p inserted at `cpos`; every weight is 1 except the open bar's
// (fp) and, when present, the oldest bar's (fo, at merged position `apos`).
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

}  // namespace

double weighted_quantile(Strided<double> values, Strided<double> weights, std::int64_t n, double q) {
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = values[j];
        if (!std::isnan(v)) pairs.emplace_back(v, weights[j]);
    }
    if (pairs.empty()) return kNaN;
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (q == 0.0) return pairs.front().first;
    if (q == 1.0) return pairs.back().first;
    double total = 0.0;
    for (const auto& pw : pairs) total = total + pw.second;
    const double target = (1.0 - q) * pairs[0].second + total * q;
    double prev = 0.0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const double cur = prev + pairs[k].second;
        if (cur > target)
            return k == 0 ? pairs[0].first : interpolate(pairs[k - 1].first, pairs[k].first, target, prev, cur);
        prev = cur;
    }
    return pairs.back().first;
}

void rolling_weighted_quantile(Strided2<double> df, Strided2<double> cdf, std::int64_t merge_step,
                               std::int64_t rolling_step, double q, std::int64_t min_periods,
                               std::int64_t start_idx, double* out) {
    const std::int64_t n_rows = df.rows, n_cols = df.cols;
    std::fill(out, out + n_rows * n_cols, kNaN);
    if (merge_step <= 1 || start_idx >= n_rows) return;
    const std::int64_t n_bars = (n_rows - 1 - start_idx) / merge_step + 1;
    // Work storage follows the window, never the bar length: the elapsed
    // share of the open bar is computed row by row.
    SortedWindow win(static_cast<std::size_t>(std::min(rolling_step, n_bars)));
    const double m = static_cast<double>(merge_step);

    for (std::int64_t c = 0; c < n_cols; ++c) {
        double* col = out + c * n_rows;
        win.clear();
        for (std::int64_t b = 0; b < n_bars; ++b) {
            const std::int64_t rb = start_idx + merge_step * b;
            // slide: bar b enters, bar b - rolling_step leaves
            if (b >= rolling_step) {
                const double gone = df(start_idx + merge_step * (b - rolling_step), c);
                if (!std::isnan(gone)) win.erase(gone, b - rolling_step);
            }
            const double v = df(rb, c);
            if (!std::isnan(v)) win.insert(v, b);
            if (b < min_periods - 1 || static_cast<std::int64_t>(win.n) < min_periods) continue;

            const std::int64_t oldest = std::max<std::int64_t>(0, b - rolling_step + 1);
            const double oldest_v = df(start_idx + merge_step * oldest, c);
            const std::int64_t a = std::isnan(oldest_v) ? -1 : static_cast<std::int64_t>(win.find(oldest_v, oldest));
            MergedWindow w{win.v.data(), static_cast<std::int64_t>(win.n), 0.0, 0, 0.0, -1, 0.0};
            const double* sv = win.v.data();
            const std::int64_t last = std::min(merge_step - 1, n_rows - 1 - rb);  // rows of the open bar in the table
            for (std::int64_t i = 1; i <= last; ++i) {
                const std::int64_t r = rb + i;
                const double p = cdf(r, c);
                if (std::isnan(p)) continue;
                const double share = static_cast<double>(i) / m;
                w.p = p;
                w.cpos = static_cast<std::int64_t>(upper_index(sv, win.n, p));
                w.fp = share;
                w.apos = a < 0 ? -1 : (a >= w.cpos ? a + 1 : a);
                w.fo = 1.0 - share;
                col[r] = w.quantile(q);
            }
        }
    }
}

}  // namespace vx::core::kernels
