/*
 * Computes weighted quantiles, once over a flat set of (value, weight) pairs and once as a rolling
 * statistic over merged bars. The rolling form keeps the closed bars' values in a SortedWindow
 * that is updated incrementally as bars enter and leave. For each raw row of the open bar, it
 * fills a MergedWindow with the window's sorted values, the open bar's running value from cdf and
 * its position, and the oldest bar's position. The elapsed share of the bar weights the running
 * value, and the share still to come weights the oldest value; MergedWindow::quantile then
 * produces the result.
 */
#include "core/kernels/weighted_quantile.h"

#include "core/kernels/sorted_window.h"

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

}  // namespace

double weighted_quantile(Strided<double> values, Strided<double> weights, std::int64_t n, double q) {
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = values[j];
        if (!std::isnan(v)) pairs.emplace_back(v, weights[j]);
    }
    // An empty or all-NaN input gives NaN before any sorting.
    if (pairs.empty()) return kNaN;
    // A stable sort keeps equal values in their input order, so their weights are summed in that
    // order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (q == 0.0) return pairs.front().first;
    if (q == 1.0) return pairs.back().first;
    double total = 0.0;
    for (const auto& pw : pairs) total = total + pw.second;
    // The first pair's weight is discounted by q. For example, values 1, 2, 3 with unit weights
    // and q = 0.5 give total 3 and target 0.5 * 1 + 1.5 = 2.
    const double target = (1.0 - q) * pairs[0].second + total * q;
    double prev = 0.0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const double cur = prev + pairs[k].second;
        // Strict > skips pairs whose running weight only reaches the target. In the example, cur =
        // 1 and cur = 2 pass, and at k = 2 interpolate receives values 2 and 3 with the cumulative
        // weights 2 and 3 around target 2.
        if (cur > target)
            return k == 0 ? pairs[0].first : interpolate(pairs[k - 1].first, pairs[k].first, target, prev, cur);
        prev = cur;
    }
    // This is reached only when no running sum exceeds the target.
    return pairs.back().first;
}

void rolling_weighted_quantile(Strided2<double> df, Strided2<double> cdf, std::int64_t merge_step,
                               std::int64_t rolling_step, double q, std::int64_t min_periods,
                               std::int64_t start_idx, double* out) {
    const std::int64_t n_rows = df.rows, n_cols = df.cols;
    // Every cell starts as NaN, so any early return or skipped row leaves NaN.
    std::fill(out, out + n_rows * n_cols, kNaN);
    // A merge_step of 1 or less, or a start beyond the table, leaves the output all NaN.
    if (merge_step <= 1 || start_idx >= n_rows) return;
    // Bars close at start_idx + k * merge_step. For example, 10 rows, start_idx 1 and merge_step 3
    // give (10 - 1 - 1) / 3 + 1 = 3 bars, closing at rows 1, 4 and 7.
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
                // A NaN value never entered the window, so only non-NaN values are erased, keyed
                // by their bar number.
                if (!std::isnan(gone)) win.erase(gone, b - rolling_step);
            }
            const double v = df(rb, c);
            if (!std::isnan(v)) win.insert(v, b);
            // A row is skipped until at least min_periods bars have passed and the window holds at
            // least min_periods non-NaN values.
            if (b < min_periods - 1 || static_cast<std::int64_t>(win.n) < min_periods) continue;

            const std::int64_t oldest = std::max<std::int64_t>(0, b - rolling_step + 1);
            const double oldest_v = df(start_idx + merge_step * oldest, c);
            // a is the oldest bar's slot in the sorted window, or -1 when its value is NaN and
            // absent.
            const std::int64_t a = std::isnan(oldest_v) ? -1 : static_cast<std::int64_t>(win.find(oldest_v, oldest));
            MergedWindow w{win.v.data(), static_cast<std::int64_t>(win.n), 0.0, 0, 0.0, -1, 0.0};
            const double* sv = win.v.data();
            // The loop starts at i = 1, so it never writes a bar-closing row. The last bar may be
            // cut short by the end of the table.
            const std::int64_t last = std::min(merge_step - 1, n_rows - 1 - rb);  // rows of the open bar in the table
            for (std::int64_t i = 1; i <= last; ++i) {
                const std::int64_t r = rb + i;
                const double p = cdf(r, c);
                if (std::isnan(p)) continue;
                // For example, with merge_step 4, row rb + 1 gives the open bar weight 0.25 and
                // the oldest bar 0.75.
                const double share = static_cast<double>(i) / m;
                w.p = p;
                w.cpos = static_cast<std::int64_t>(upper_index(sv, win.n, p));
                w.fp = share;
                // When the open bar's slot cpos lies at or before the oldest value, that value
                // moves one slot up in the merged order.
                w.apos = a < 0 ? -1 : (a >= w.cpos ? a + 1 : a);
                w.fo = 1.0 - share;
                col[r] = w.quantile(q);
            }
        }
    }
}

}  // namespace vx::core::kernels
