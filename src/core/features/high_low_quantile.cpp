/*
 * Writes, per symbol and level, the log of a rolling quantile of the highs and of the lows over
 * the price. quantile_levels keeps one sorted window of bar values. Closing rows read it directly,
 * and open-bar rows read a merged view that adds the open-bar value. Results go straight into the
 * outputs and are then logged in place.
 */
#include "core/features/families.h"

#include "core/kernels/sorted_window.h"

#include <algorithm>

namespace vx::core::features {

namespace {

// Rolling quantiles of one column at several levels in one pass over its bars:
// on a closing row the linear quantile of the window's present bar values;
// inside the open bar the weighted quantile of those values and the open-bar
// value, as the rolling weighted-quantile kernel computes it (one sorted
// window, core/kernels/sorted_window.h).
void quantile_levels(const Context& f, rl::Col df, rl::Col cdf, int64_t window, int64_t min_periods,
                     const double* levels, std::size_t n_levels, double* const* outs) {
    const rl::Grid& g = f.grid;
    const std::ptrdiff_t n = g.n, nb = g.bars();
    // Rows left unwritten stay NaN.
    for (std::size_t l = 0; l < n_levels; ++l) std::fill(outs[l], outs[l] + n, kNaN);
    const rl::Col s = df.every(g.start_idx, g.merge_step);
    kernels::SortedWindow win(static_cast<std::size_t>(std::min<int64_t>(window, nb)));
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        if (b >= window) {
            const double o = s[b - window];
            // v == v is false only for NaN, so missing bars never enter or leave the sorted
            // window.
            if (o == o) win.erase(o, b - window);
        }
        const double v = s[b];
        if (v == v) win.insert(v, b);
        const auto k = static_cast<int64_t>(win.n);
        // k counts present values only. With min_periods 3, a window holding two non-NaN bars
        // writes nothing.
        if (k < min_periods || k == 0) continue;
        const std::ptrdiff_t c = g.close_row(b), e = g.carry_end(b);
        for (std::size_t l = 0; l < n_levels; ++l) outs[l][c] = win.linear_quantile(levels[l]);
        const int64_t oldest = std::max<int64_t>(0, b - window + 1);
        const double oldest_v = s[oldest];
        // a is the oldest bar's position among the sorted values, or -1 if that bar is missing.
        // Inside the open bar it is weighted by 1 - share.
        const int64_t a = oldest_v == oldest_v ? static_cast<int64_t>(win.find(oldest_v, oldest)) : -1;
        kernels::MergedWindow w{win.v.data(), k, 0.0, 0, 0.0, -1, 0.0};
        const double m = static_cast<double>(g.merge_step);
        for (std::ptrdiff_t r = c + 1; r < e; ++r) {  // the open bar's rows
            const double pv = cdf[r];
            if (pv != pv) continue;
            // With merge_step 4, row c + 1 weights the open-bar value 0.25 and the oldest bar
            // 0.75.
            const double share = static_cast<double>(r - c) / m;
            w.p = pv;
            w.cpos = static_cast<int64_t>(win.upper(pv));
            w.fp = share;
            // Placing the open-bar value at cpos moves the oldest bar up one slot when it lies at
            // or after cpos.
            w.apos = a < 0 ? -1 : (a >= w.cpos ? a + 1 : a);
            w.fo = 1.0 - share;
            for (std::size_t l = 0; l < n_levels; ++l) outs[l][r] = w.quantile(levels[l]);
        }
    }
}

}  // namespace

void high_low_quantile(const Context& f, Table price, Table high, Table low, Table chigh, Table clow,
                       int64_t signal_step, const std::vector<double>& q_high, const std::vector<double>& q_low,
                       const std::vector<Out>& norm_high, const std::vector<Out>& norm_low) {
    const std::ptrdiff_t n = f.grid.n;
    const int64_t min_periods = rl::min_periods(signal_step, f.nan_limit);
    const std::size_t levels = q_high.size();
    std::vector<double*> hs(levels), ls(levels);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        for (std::size_t l = 0; l < levels; ++l) {
            hs[l] = norm_high[l].col(j);
            ls[l] = norm_low[l].col(j);
        }
        quantile_levels(f, high.col(j), chigh.col(j), signal_step, min_periods, q_high.data(), levels, hs.data());
        quantile_levels(f, low.col(j), clow.col(j), signal_step, min_periods, q_low.data(), levels, ls.data());
        const rl::Col pr = price.col(j);
        for (std::size_t l = 0; l < levels; ++l) {
            double *oh = hs[l], *ol = ls[l];
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // log(quantile / price) overwrites each quantile, and a NaN stays NaN.
                oh[i] = std::log(oh[i] / pr[i]);
                ol[i] = std::log(ol[i] / pr[i]);
            }
        }
    }
}

}  // namespace vx::core::features
