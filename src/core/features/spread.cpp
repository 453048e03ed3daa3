#include "core/features/book_families.h"

namespace vx::core::features {

namespace {
inline double relative_spread(double bid, double ask) { return (ask - bid) / ((bid + ask) / 2); }
}  // namespace

void spread(const BarContext& c, int64_t window, Col bid_p, Col ask_p, Col cbid_p, Col cask_p, double* spread0,
            double* spread1, double* spread2) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    double bid0 = kNaN, ask0 = kNaN;  // latest open-bar quotes
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double cb = cbid_p[i], ca = cask_p[i];
        if (cb == cb) bid0 = cb;
        if (ca == ca) ask0 = ca;
        spread0[i] = relative_spread(bid0, ask0);
        bar[i] = relative_spread(bid_p[i], ask_p[i]);
        open[i] = relative_spread(cb, ca);
    }
    rolling_mean(c, window, col(bar), col(open), spread1);
    for (std::ptrdiff_t i = 0; i < n; ++i) spread2[i] = spread0[i] - spread1[i];
}

}  // namespace vx::core::features
