/*
 * Per symbol, rate1 is the rolling mean over window of in[1], paired with in[2], and rate2 is
 * in[0] minus that mean.
 */
#include "core/features/book_families.h"

namespace vx::core::features {

void funding_rate(const Context& c, const Table* in, int64_t window, Out rate1, Out rate2) {
    const std::ptrdiff_t n = c.rows();
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col rate0 = in[0].col(j);
        double *r1 = rate1.col(j), *r2 = rate2.col(j);
        rolling_mean(c, window, in[1].col(j), in[2].col(j), r1);
        for (std::ptrdiff_t i = 0; i < n; ++i) r2[i] = rate0[i] - r1[i];
    }
}

}  // namespace vx::core::features
