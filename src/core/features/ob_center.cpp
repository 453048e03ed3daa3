/*
 * For each symbol, forms a book center value for each bar and for the open bar, smooths it with a
 * rolling mean over window bars, and returns the log of that mean over the price.
 */
#include "core/features/book_families.h"
#include "core/features/vector_log.h"

namespace vx::core::features {

void ob_center(const Context& c, const Table* in, int64_t window, bool best, Out center) {
    const std::ptrdiff_t n = c.rows();
    // The two scratch columns are reused for every symbol, so each column's rolling_mean must
    // finish before the next j overwrites them.
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col price = in[0].col(j), bid_q = in[1].col(j), ask_q = in[2].col(j), bid_v = in[3].col(j),
                  ask_v = in[4].col(j), cbid_q = in[5].col(j), cask_q = in[6].col(j), cbid_v = in[7].col(j),
                  cask_v = in[8].col(j);
        if (best) {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // With best, bid_v and ask_v are weighted by their quantities; otherwise the
                // summed v is divided by the summed q.
                bar[i] = (bid_v[i] * bid_q[i] + ask_v[i] * ask_q[i]) / (bid_q[i] + ask_q[i]);
                open[i] = (cbid_v[i] * cbid_q[i] + cask_v[i] * cask_q[i]) / (cbid_q[i] + cask_q[i]);
            }
        } else {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                bar[i] = (bid_v[i] + ask_v[i]) / (bid_q[i] + ask_q[i]);
                open[i] = (cbid_v[i] + cask_v[i]) / (cbid_q[i] + cask_q[i]);
            }
        }
        double* o = center.col(j);
        rolling_mean(c, window, as_col(bar), as_col(open), o);
        // The rolling mean is written straight into the output column and then rescaled and logged
        // in place.
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = o[i] / price[i];
        log_in_place(o, n);
    }
}

}  // namespace vx::core::features
