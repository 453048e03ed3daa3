/*
 * Builds three spread features per symbol from bar and open-bar bid/ask tables. s0 is the relative
 * spread of the latest known open-bar quotes, s1 the rolling mean over window of the bar and
 * open-bar spreads, and s2 is s0 minus s1. Scratch columns 0 and 1 are rewritten for each column.
 */
#include "core/features/book_families.h"

namespace vx::core::features {

namespace {
// Spread over midpoint: bid 99 and ask 101 give 2 / 100 = 0.02.
inline double relative_spread(double bid, double ask) { return (ask - bid) / ((bid + ask) / 2); }
}  // namespace

void spread(const Context& c, const Table* in, int64_t window, Out spread0, Out spread1, Out spread2) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col bid_p = in[0].col(j), ask_p = in[1].col(j), cbid_p = in[2].col(j), cask_p = in[3].col(j);
        double *s0 = spread0.col(j), *s1 = spread1.col(j), *s2 = spread2.col(j);
        double bid0 = kNaN, ask0 = kNaN;  // latest open-bar quotes
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double cb = cbid_p[i], ca = cask_p[i];
            // Only NaN fails x == x, so each side holds its last quote. Until the first one
            // arrives s0 is NaN.
            if (cb == cb) bid0 = cb;
            if (ca == ca) ask0 = ca;
            s0[i] = relative_spread(bid0, ask0);
            bar[i] = relative_spread(bid_p[i], ask_p[i]);
            open[i] = relative_spread(cb, ca);
        }
        rolling_mean(c, window, as_col(bar), as_col(open), s1);
        for (std::ptrdiff_t i = 0; i < n; ++i) s2[i] = s0[i] - s1[i];
    }
}

}  // namespace vx::core::features
