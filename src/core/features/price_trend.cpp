/*
 * Fits a rolling least-squares line of each symbol's mid close against time in hours, with the
 * close divided by its own rolling mean. Outputs are the slope, the r2 and the line's value at
 * each row's time.
 */
#include "core/features/families.h"

namespace vx::core::features {

void price_trend(const Context& f, Table mclose, Table cmclose, int64_t signal_step, Out slope, Out r2,
                 Out prediction) {
    const std::ptrdiff_t n = f.grid.n;
    const rl::Params p = f.params(signal_step);
    // hours since the market's first row
    std::vector<double> time(n);
    // Row times are in nanoseconds, so dividing by 1e9 and by 3600 gives hours; 7.2e12 ns after
    // ts0 is 2 hours.
    for (std::ptrdiff_t i = 0; i < n; ++i) time[i] = static_cast<double>(f.grid.ts[i] - f.ts0) / 1e9 / 3600;
    Scratch r_mclose(f, kBlock), norm(f, kBlock), cnorm(f, kBlock), intercept(f, kBlock);
    // Every symbol of a block regresses on the same time column, so that one column is repeated
    // kBlock times for both the bar and the open-bar inputs.
    const std::vector<Col> times(static_cast<std::size_t>(kBlock), as_col(time));
    for_blocks(f, [&](Block b) {
        const auto close = columns_of(mclose, b), open_close = columns_of(cmclose, b);
        rolling_table(f, rl::Stat::mean, signal_step, close, open_close, r_mclose.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const Col c = close[k], cc = open_close[k];
            const double* r = r_mclose.col(k);
            double *x = norm.col(k), *cx = cnorm.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // The bar close and the open-bar close share the bar's rolling mean as divisor,
                // which puts the fit on a scale near 1.
                x[i] = c[i] / r[i];
                cx[i] = cc[i] / r[i];
            }
        }
        const auto x = norm.cols(b.width), cx = cnorm.cols(b.width);
        rl::lr_table(f.grid, p, times.data(), times.data(), x.data(), cx.data(), b.width, f.frac.data(),
                     slope.col(b.j0), intercept.col(0), r2.col(b.j0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *s = slope.col(b.j0 + k), *ic = intercept.col(k);
            double* pr = prediction.col(b.j0 + k);
            // The prediction uses the row's own slope and intercept at the row's own time.
            for (std::ptrdiff_t i = 0; i < n; ++i) pr[i] = s[i] * time[i] + ic[i];
        }
    });
}

}  // namespace vx::core::features
