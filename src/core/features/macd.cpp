/*
 * Computes MACD features for each block of symbols. Fast and slow exponential means of the mid
 * close give the line as their difference, and an exponential mean of that line gives the signal.
 * Each mean takes the bar value and the open-bar value. The line, the signal and their gap are
 * each divided by the price.
 */
#include "core/features/families.h"

namespace vx::core::features {

void macd(const Context& f, Table price, Table mclose, Table cmclose, int64_t fast_step, int64_t slow_step,
          int64_t signal_step, Out macd0, Out macd1, Out macd2) {
    const std::ptrdiff_t n = f.grid.n;
    Scratch fast(f, kBlock), slow(f, kBlock), line(f, kBlock), signal(f, kBlock);
    for_blocks(f, [&](Block b) {
        const auto close = columns_of(mclose, b), open_close = columns_of(cmclose, b);
        rolling_table(f, rl::Stat::ewm, fast_step, close, open_close, fast.col(0));
        rolling_table(f, rl::Stat::ewm, slow_step, close, open_close, slow.col(0));
        // Treats the scratch as one contiguous run of n * b.width values, with column k starting
        // at row k * n, so one flat loop covers the whole block.
        for (std::ptrdiff_t i = 0; i < n * b.width; ++i) line.v[i] = fast.v[i] - slow.v[i];
        // the line is its own open-bar value
        const auto lines = line.cols(b.width);
        rolling_table(f, rl::Stat::ewm, signal_step, lines, lines, signal.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const rl::Col pr = price.col(b.j0 + k);
            const double *l = line.col(k), *s = signal.col(k);
            double *o0 = macd0.col(b.j0 + k), *o1 = macd1.col(b.j0 + k), *o2 = macd2.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double p = pr[i];
                o0[i] = l[i] / p;
                o1[i] = s[i] / p;
                o2[i] = (l[i] - s[i]) / p;
            }
        }
    });
}

}  // namespace vx::core::features
