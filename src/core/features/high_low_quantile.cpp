#include "core/features/price_families.h"

namespace vx::core::features {

void high_low_quantile(const Frame& f, Table price, Table high, Table low, Table chigh, Table clow,
                       int64_t signal_step, double q_high, double q_low, Out norm_high, Out norm_low) {
    const std::ptrdiff_t n = f.grid.n;
    const auto frac = open_bar_fractions(f);
    const rl::Params ph = window_params(f, signal_step, q_high), pl = window_params(f, signal_step, q_low);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        double *oh = norm_high.col(j), *ol = norm_low.col(j);
        rl::basic_column(rl::Stat::quantile, f.grid, ph, high.col(j), chigh.col(j), frac.data(), oh);
        rl::basic_column(rl::Stat::quantile, f.grid, pl, low.col(j), clow.col(j), frac.data(), ol);
        const rl::Col pr = price.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            oh[i] = std::log(oh[i] / pr[i]);
            ol[i] = std::log(ol[i] / pr[i]);
        }
    }
}

}  // namespace vx::core::features
