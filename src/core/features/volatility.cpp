/*
 * For each block of columns, computes three outputs. ret_std is the rolling standard deviation of
 * the log return over one merged bar (merge_step rows), paired with the open-bar return.
 * std_norm_high and std_norm_low are the rolling maximum of high and minimum of low, each measured
 * from price. Both distances are divided by the rolling standard deviation of close plus a tenth
 * of price.
 */
#include "core/features/families.h"

namespace vx::core::features {

void volatility(const Context& f, Table price, Table high, Table low, Table close, Table chigh, Table clow,
                Table cclose, int64_t signal_step, Out ret_std, Out std_norm_high, Out std_norm_low) {
    const std::ptrdiff_t n = f.grid.n;
    const double* frac = f.frac.data();
    const rl::Params p = f.params(signal_step);
    const auto m = static_cast<std::ptrdiff_t>(f.grid.merge_step);
    Scratch ret(f, kBlock), cret(f, kBlock), r_high(f, kBlock), r_low(f, kBlock), close_std(f, kBlock);
    for_blocks(f, [&](Block b) {
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const rl::Col c = close.col(b.j0 + k), cc = cclose.col(b.j0 + k);
            double *r = ret.col(k), *cr = cret.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // The first m rows have no row one merged bar back and get NaN. With m 6, row 6 is
                // the first real value and uses c[0].
                r[i] = i >= m ? std::log(c[i] / c[i - m]) : kNaN;
                // The open-bar return runs from this row's close to its cclose, not across m rows.
                cr[i] = std::log(cc[i] / c[i]);
            }
        }
        const auto x = ret.cols(b.width), cx = cret.cols(b.width);
        rl::std_table(f.grid, p, x.data(), cx.data(), b.width, frac, ret_std.col(b.j0));
        rolling_table(f, rl::Stat::max, signal_step, columns_of(high, b), columns_of(chigh, b), r_high.col(0));
        rolling_table(f, rl::Stat::min, signal_step, columns_of(low, b), columns_of(clow, b), r_low.col(0));
        const auto c = columns_of(close, b), cc = columns_of(cclose, b);
        rl::std_table(f.grid, p, c.data(), cc.data(), b.width, frac, close_std.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const rl::Col pr = price.col(b.j0 + k);
            const double *rh = r_high.col(k), *rl_ = r_low.col(k), *cs = close_std.col(k);
            double *oh = std_norm_high.col(b.j0 + k), *ol = std_norm_low.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double px = pr[i];
                // The 0.1 * price term keeps the divisor away from zero when close does not move.
                // With cs 0, px 100 and rh 105, the scale is 10 and oh is 0.5.
                const double scale = cs[i] + 0.1 * px;
                oh[i] = (rh[i] - px) / scale;
                ol[i] = (rl_[i] - px) / scale;
            }
        }
    });
}

}  // namespace vx::core::features
