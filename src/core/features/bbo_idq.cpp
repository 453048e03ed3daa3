#include "core/features/book_families.h"

#include <cmath>

namespace vx::core::features {

void bbo_idq(const BarContext& c, int64_t window, Col bid_idq, Col ask_idq, Col cbid_idq, Col cask_idq,
             double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *adj = c.scratch(0), *r_bid = c.scratch(1), *r_ask = c.scratch(2);
    rescale(cbid_idq, c.factor.data(), n, adj);
    rolling_mean(c, window, bid_idq, col(adj), r_bid);
    rescale(cask_idq, c.factor.data(), n, adj);
    rolling_mean(c, window, ask_idq, col(adj), r_ask);
    for (std::ptrdiff_t i = 0; i < n; ++i)
        imbalance[i] = (r_bid[i] - r_ask[i]) / (std::fabs(r_bid[i]) + std::fabs(r_ask[i]));
}

}  // namespace vx::core::features
