#include "core/features/families.h"

namespace vx::core::features {

void high_low_time(const Context& f, Table high, Table low, Table chigh, Table clow, int64_t signal_step,
                   double signal_time, Out high_time0, Out low_time0, Out high_low_time_diff, Out high_time1,
                   Out low_time1) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params p = f.params(signal_step);
    std::vector<double> t_high(n), t_low(n), rr_high(n), rr_low(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        rl::basic_column(rl::Stat::maxtime, f.grid, p, high.col(j), chigh.col(j), frac.data(), t_high.data());
        rl::basic_column(rl::Stat::mintime, f.grid, p, low.col(j), clow.col(j), frac.data(), t_low.data());
        double *h0 = high_time0.col(j), *l0 = low_time0.col(j), *d = high_low_time_diff.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double ts = static_cast<double>(f.grid.ts[i]);
            h0[i] = (ts - t_high[i]) / 1e9 / signal_time;
            l0[i] = (ts - t_low[i]) / 1e9 / signal_time;
            d[i] = std::exp(-h0[i]) - std::exp(-l0[i]);
        }
        // each age is its own open-bar value
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(h0), as_col(h0), frac.data(), rr_high.data());
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(l0), as_col(l0), frac.data(), rr_low.data());
        double *h1 = high_time1.col(j), *l1 = low_time1.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            h1[i] = h0[i] / rr_high[i];
            l1[i] = l0[i] / rr_low[i];
        }
    }
}

}  // namespace vx::core::features
