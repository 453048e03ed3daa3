#include "core/features/families.h"

namespace vx::core::features {

void volatility(const Context& f, Table price, Table high, Table low, Table close, Table chigh, Table clow,
                Table cclose, int64_t signal_step, Out ret_std, Out std_norm_high, Out std_norm_low) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params p = f.params(signal_step);
    const auto m = static_cast<std::ptrdiff_t>(f.grid.merge_step);
    std::vector<double> ret(n), cret(n), r_high(n), r_low(n), close_std(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col c = close.col(j), cc = cclose.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            ret[i] = i >= m ? std::log(c[i] / c[i - m]) : kNaN;
            cret[i] = std::log(cc[i] / c[i]);
        }
        rl::std_column(f.grid, p, as_col(ret), as_col(cret), frac.data(), ret_std.col(j));
        rl::basic_column(rl::Stat::max, f.grid, p, high.col(j), chigh.col(j), frac.data(), r_high.data());
        rl::basic_column(rl::Stat::min, f.grid, p, low.col(j), clow.col(j), frac.data(), r_low.data());
        rl::std_column(f.grid, p, c, cc, frac.data(), close_std.data());
        const rl::Col pr = price.col(j);
        double *oh = std_norm_high.col(j), *ol = std_norm_low.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double px = pr[i];
            const double scale = close_std[i] + 0.1 * px;
            oh[i] = (r_high[i] - px) / scale;
            ol[i] = (r_low[i] - px) / scale;
        }
    }
}

}  // namespace vx::core::features
