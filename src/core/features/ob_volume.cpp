/*
 * Computes book volume imbalance per symbol as (bid - ask) / (bid + ask) for each bar and for the
 * open bar, then takes a rolling mean over window bars. The best variant first weighs each side by
 * price times quantity.
 */
#include "core/features/book_families.h"

namespace vx::core::features {

void ob_volume(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    // The scratch columns are refilled for every symbol, so each rolling_mean must finish before
    // the next column starts.
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col bid = in[0].col(j), ask = in[1].col(j), cbid = in[2].col(j), cask = in[3].col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // Example: bid 3 and ask 1 give 0.5. Non-negative sides keep the value within [-1, 1],
            // and two zero sides give 0/0, a NaN.
            bar[i] = (bid[i] - ask[i]) / (bid[i] + ask[i]);
            open[i] = (cbid[i] - cask[i]) / (cbid[i] + cask[i]);
        }
        rolling_mean(c, window, as_col(bar), as_col(open), imbalance.col(j));
    }
}

void ob_volume_best(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col bid_p = in[0].col(j), bid_q = in[1].col(j), ask_p = in[2].col(j), ask_q = in[3].col(j);
        const Col cbid_p = in[4].col(j), cbid_q = in[5].col(j), cask_p = in[6].col(j), cask_q = in[7].col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // Each side's notional is its price times its quantity.
            const double b = bid_p[i] * bid_q[i], a = ask_p[i] * ask_q[i];
            const double cb = cbid_p[i] * cbid_q[i], ca = cask_p[i] * cask_q[i];
            bar[i] = (b - a) / (b + a);
            open[i] = (cb - ca) / (cb + ca);
        }
        rolling_mean(c, window, as_col(bar), as_col(open), imbalance.col(j));
    }
}

}  // namespace vx::core::features
