#include "core/features/book_families.h"

namespace vx::core::features {

void funding_rate(const BarContext& c, int64_t window, Col rate0, Col rate, Col crate, double* rate1, double* rate2) {
    const std::ptrdiff_t n = c.rows();
    rolling_mean(c, window, rate, crate, rate1);
    for (std::ptrdiff_t i = 0; i < n; ++i) rate2[i] = rate0[i] - rate1[i];
}

}  // namespace vx::core::features
