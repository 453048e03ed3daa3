#include "core/features/book_families.h"

namespace vx::core::features {

void bbo_count(const BarContext& c, int64_t window, Col mclose, Col cmclose, Col mc, Col cmc, double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    const double* factor = c.factor.data();
    double *up = c.scratch(0), *cup = c.scratch(1), *down = c.scratch(2), *cdown = c.scratch(3);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // the close of the bar before the last complete one (missing in the first bar's rows)
        const double close = mclose[i], before = i >= m ? mclose[i - m] : kNaN, cclose = cmclose[i];
        const double count = mc[i], ccount = cmc[i] / factor[i];
        up[i] = count * (close > before ? 1.0 : 0.0);
        down[i] = count * (close < before ? 1.0 : 0.0);
        cup[i] = ccount * (cclose > close ? 1.0 : 0.0);
        cdown[i] = ccount * (cclose < close ? 1.0 : 0.0);
    }
    double *r_up = c.scratch(4), *r_down = c.scratch(5);
    rolling_mean(c, window, col(up), col(cup), r_up);
    rolling_mean(c, window, col(down), col(cdown), r_down);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (r_up[i] - r_down[i]) / (r_up[i] + r_down[i]);
}

}  // namespace vx::core::features
