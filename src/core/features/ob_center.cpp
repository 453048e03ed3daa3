#include "core/features/book_families.h"

#include "core/features/vector_log.h"

namespace vx::core::features {

namespace {
void log_over_price(const BarContext& c, int64_t window, Col price, const double* bar, const double* open,
                    double* center) {
    const std::ptrdiff_t n = c.rows();
    rolling_mean(c, window, col(bar), col(open), center);
    for (std::ptrdiff_t i = 0; i < n; ++i) center[i] = center[i] / price[i];
    log_in_place(center, n);
}
}  // namespace

void ob_center(const BarContext& c, int64_t window, Col price, Col bid_q, Col ask_q, Col bid_pq, Col ask_pq,
               Col cbid_q, Col cask_q, Col cbid_pq, Col cask_pq, double* center) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        bar[i] = (bid_pq[i] + ask_pq[i]) / (bid_q[i] + ask_q[i]);
        open[i] = (cbid_pq[i] + cask_pq[i]) / (cbid_q[i] + cask_q[i]);
    }
    log_over_price(c, window, price, bar, open, center);
}

void ob_center_quotes(const BarContext& c, int64_t window, Col price, Col bid_q, Col ask_q, Col bid_p, Col ask_p,
                      Col cbid_q, Col cask_q, Col cbid_p, Col cask_p, double* center) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        bar[i] = (bid_p[i] * bid_q[i] + ask_p[i] * ask_q[i]) / (bid_q[i] + ask_q[i]);
        open[i] = (cbid_p[i] * cbid_q[i] + cask_p[i] * cask_q[i]) / (cbid_q[i] + cask_q[i]);
    }
    log_over_price(c, window, price, bar, open, center);
}

}  // namespace vx::core::features
