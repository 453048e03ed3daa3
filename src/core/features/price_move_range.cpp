#include "core/features/families.h"

namespace vx::core::features {

void price_move_range(const Context& f, Table price, Table mhigh, Table mlow, Table cmhigh, Table cmlow,
                      int64_t signal_step, Out range0, Out range1) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params p = f.params(signal_step);
    const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(f.grid.merge_step * signal_step);
    const double steps = static_cast<double>(signal_step);
    std::vector<double> range(n), crange(n), r_range(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col h = mhigh.col(j), l = mlow.col(j), ch = cmhigh.col(j), cl = cmlow.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            range[i] = h[i] - l[i];
            crange[i] = ch[i] - cl[i];
        }
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(range), as_col(crange), frac.data(), r_range.data());
        const rl::Col pr = price.col(j);
        double *o0 = range0.col(j), *o1 = range1.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double price_diff = i >= span ? (pr[i] - pr[i - span]) / steps : kNaN;
            o0[i] = r_range[i] / pr[i];
            o1[i] = price_diff / r_range[i];
        }
    }
}

}  // namespace vx::core::features
