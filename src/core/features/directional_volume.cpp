#include "core/features/families.h"

namespace vx::core::features {

namespace {

struct Inputs {
    Col open, close, bpq, spq, copen, cclose, cbpq, cspq;
};

void column(const Context& c, int64_t window, const Inputs& in, double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    double *up_df = c.scratch(0), *down_df = c.scratch(1), *up_cdf = c.scratch(2), *down_cdf = c.scratch(3);
    double *up = c.scratch(4), *down = c.scratch(5);
    const double* f = c.factor.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double pq = in.bpq[i] + in.spq[i];
        const double cpq = in.cbpq[i] / f[i] + in.cspq[i] / f[i];
        const double o = in.open[i], cl = in.close[i], co = in.copen[i], cc = in.cclose[i];
        up_df[i] = pq * (cl > o ? 1.0 : 0.0);
        down_df[i] = pq * (cl < o ? 1.0 : 0.0);
        up_cdf[i] = cpq * (cc > co ? 1.0 : 0.0);
        down_cdf[i] = cpq * (cc < co ? 1.0 : 0.0);
    }
    rolling_mean(c, window, as_col(up_df), as_col(up_cdf), up);
    rolling_mean(c, window, as_col(down_df), as_col(down_cdf), down);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (up[i] - down[i]) / (up[i] + down[i]);
}

}  // namespace

void directional_volume(const Context& c, const Table* in, int64_t window, Out imbalance) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) column(c, window, columns_at<Inputs, 8>(in, j), imbalance.col(j));
}

}  // namespace vx::core::features
