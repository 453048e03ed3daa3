/*
 * For each block of symbols, takes a rolling mean of the bar range, high minus low. It reports
 * that mean over the price, and the average per-bar price move over that mean.
 */
#include "core/features/families.h"

namespace vx::core::features {

void price_move_range(const Context& f, Table price, Table mhigh, Table mlow, Table cmhigh, Table cmlow,
                      int64_t signal_step, Out range0, Out range1) {
    const std::ptrdiff_t n = f.grid.n;
    // Rows spanned by signal_step bars of merge_step rows each. Example: merge_step 6 and
    // signal_step 10 give 60 rows.
    const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(f.grid.merge_step * signal_step);
    const double steps = static_cast<double>(signal_step);
    Scratch range(f, kBlock), crange(f, kBlock), r_range(f, kBlock);
    for_blocks(f, [&](Block b) {
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const rl::Col h = mhigh.col(j), l = mlow.col(j), ch = cmhigh.col(j), cl = cmlow.col(j);
            double *r = range.col(k), *cr = crange.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                r[i] = h[i] - l[i];
                cr[i] = ch[i] - cl[i];
            }
        }
        // Both range scratch tables must be filled for the whole block before this call reads
        // them.
        rolling_mean_table(f, signal_step, range.cols(b.width), crange.cols(b.width), r_range.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const rl::Col pr = price.col(b.j0 + k);
            const double* rr = r_range.col(k);
            double *o0 = range0.col(b.j0 + k), *o1 = range1.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // The price move over the whole window divided by signal_step is the move per bar;
                // the first span rows have no earlier price and get NaN.
                const double price_diff = i >= span ? (pr[i] - pr[i - span]) / steps : kNaN;
                o0[i] = rr[i] / pr[i];
                o1[i] = price_diff / rr[i];
            }
        }
    });
}

}  // namespace vx::core::features
