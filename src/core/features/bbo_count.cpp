/*
 * For each symbol column, weighs bar counts by the direction of the close. A complete bar's count
 * goes to up or down by comparing its close with the previous bar's close. The open bar's rescaled
 * count goes by comparing its close with the last complete close. The imbalance is (up - down) /
 * (up + down) of their rolling means.
 */
#include "core/features/book_families.h"

namespace vx::core::features {

void bbo_count(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    const double* factor = c.factor.data();
    double *up = c.scratch(0), *cup = c.scratch(1), *down = c.scratch(2), *cdown = c.scratch(3);
    double *r_up = c.scratch(4), *r_down = c.scratch(5);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col mclose = in[0].col(j), cmclose = in[1].col(j), mc = in[2].col(j), cmc = in[3].col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // the close of the bar before the last complete one (missing in the first bar's rows)
            const double close = mclose[i], before = i >= m ? mclose[i - m] : kNaN, cclose = cmclose[i];
            const double count = mc[i], ccount = cmc[i] / factor[i];
            // A comparison with a missing close is false, so a present count gives 0 to both
            // sides; a missing count leaves both sides missing.
            up[i] = count * (close > before ? 1.0 : 0.0);
            down[i] = count * (close < before ? 1.0 : 0.0);
            cup[i] = ccount * (cclose > close ? 1.0 : 0.0);
            cdown[i] = ccount * (cclose < close ? 1.0 : 0.0);
        }
        rolling_mean(c, window, as_col(up), as_col(cup), r_up);
        rolling_mean(c, window, as_col(down), as_col(cdown), r_down);
        double* o = imbalance.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = (r_up[i] - r_down[i]) / (r_up[i] + r_down[i]);
    }
}

}  // namespace vx::core::features
