/*
 * For each symbol column, compares rolling means of the bid and ask quantities, rescaling the open
 * bar's sums first; the one adj scratch serves both sides in turn.
 */
#include "core/features/book_families.h"

#include <cmath>

namespace vx::core::features {

void bbo_idq(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *adj = c.scratch(0), *r_bid = c.scratch(1), *r_ask = c.scratch(2);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        rescale(c, in[2].col(j), adj);
        rolling_mean(c, window, in[0].col(j), as_col(adj), r_bid);
        rescale(c, in[3].col(j), adj);
        rolling_mean(c, window, in[1].col(j), as_col(adj), r_ask);
        double* o = imbalance.col(j);
        // A finite result lies in [-1, 1].
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = (r_bid[i] - r_ask[i]) / (std::fabs(r_bid[i]) + std::fabs(r_ask[i]));
    }
}

}  // namespace vx::core::features
