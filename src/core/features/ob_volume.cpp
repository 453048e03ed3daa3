#include "core/features/book_families.h"

namespace vx::core::features {

void ob_volume(const BarContext& c, int64_t window, Col bid_pq, Col ask_pq, Col cbid_pq, Col cask_pq,
               double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        bar[i] = (bid_pq[i] - ask_pq[i]) / (bid_pq[i] + ask_pq[i]);
        open[i] = (cbid_pq[i] - cask_pq[i]) / (cbid_pq[i] + cask_pq[i]);
    }
    rolling_mean(c, window, col(bar), col(open), imbalance);
}

void ob_volume_quotes(const BarContext& c, int64_t window, Col bid_p, Col bid_q, Col ask_p, Col ask_q, Col cbid_p,
                      Col cbid_q, Col cask_p, Col cask_q, double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double b = bid_p[i] * bid_q[i], a = ask_p[i] * ask_q[i];
        const double cb = cbid_p[i] * cbid_q[i], ca = cask_p[i] * cask_q[i];
        bar[i] = (b - a) / (b + a);
        open[i] = (cb - ca) / (cb + ca);
    }
    rolling_mean(c, window, col(bar), col(open), imbalance);
}

}  // namespace vx::core::features
