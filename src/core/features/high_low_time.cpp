/*
 * Computes the age of each symbol's window high and low as a share of signal_time, their contrast,
 * and each age over its own rolling mean. Blocks of columns are rolled at once. Max-time and
 * min-time tables give the extremes' timestamps, the ages go straight into the outputs, and those
 * ages are then rolled again.
 */
#include "core/features/families.h"

namespace vx::core::features {

void high_low_time(const Context& f, Table high, Table low, Table chigh, Table clow, int64_t signal_step,
                   double signal_time, Out high_time0, Out low_time0, Out high_low_time_diff, Out high_time1,
                   Out low_time1) {
    const std::ptrdiff_t n = f.grid.n;
    Scratch t_high(f, kBlock), t_low(f, kBlock), rr_high(f, kBlock), rr_low(f, kBlock);
    for_blocks(f, [&](Block b) {
        rolling_table(f, rl::Stat::maxtime, signal_step, columns_of(high, b), columns_of(chigh, b), t_high.col(0));
        rolling_table(f, rl::Stat::mintime, signal_step, columns_of(low, b), columns_of(clow, b), t_low.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *th = t_high.col(k), *tl = t_low.col(k);
            const std::ptrdiff_t j = b.j0 + k;
            double *h0 = high_time0.col(j), *l0 = low_time0.col(j), *d = high_low_time_diff.col(j);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double ts = static_cast<double>(f.grid.ts[i]);
                // The age is divided by 1e9 before signal_time. For example, an age of 3e10 with
                // signal_time 60 gives 0.5.
                h0[i] = (ts - th[i]) / 1e9 / signal_time;
                l0[i] = (ts - tl[i]) / 1e9 / signal_time;
                // exp(-age) lies in (0, 1] for non-negative ages, so d is positive when the high
                // is more recent than the low.
                d[i] = std::exp(-h0[i]) - std::exp(-l0[i]);
            }
        }
        // each age is its own open-bar value
        std::vector<Col> h0(static_cast<std::size_t>(b.width)), l0(h0.size());
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            h0[k] = as_col(high_time0.col(b.j0 + k));
            l0[k] = as_col(low_time0.col(b.j0 + k));
        }
        rolling_table(f, rl::Stat::mean, signal_step, h0, h0, rr_high.col(0));
        rolling_table(f, rl::Stat::mean, signal_step, l0, l0, rr_low.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const double *h = high_time0.col(j), *l = low_time0.col(j), *rh = rr_high.col(k), *rl_ = rr_low.col(k);
            double *h1 = high_time1.col(j), *l1 = low_time1.col(j);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // A zero rolling mean gives inf or NaN.
                h1[i] = h[i] / rh[i];
                l1[i] = l[i] / rl_[i];
            }
        }
    });
}

}  // namespace vx::core::features
