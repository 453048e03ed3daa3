#include "core/features/book_families.h"

namespace vx::core::features {

void premium(const BarContext& c, int64_t window, Col price, Col ref_price, Col mclose, Col ref_mclose, Col cmclose,
             Col ref_cmclose, double* basis0, double* basis1, double* basis2) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        basis0[i] = price[i] / ref_price[i] - 1;
        bar[i] = mclose[i] / ref_mclose[i] - 1;
        open[i] = cmclose[i] / ref_cmclose[i] - 1;
    }
    rolling_mean(c, window, col(bar), col(open), basis1);
    for (std::ptrdiff_t i = 0; i < n; ++i) basis2[i] = basis0[i] - basis1[i];
}

}  // namespace vx::core::features
