#include "core/features/directional_volume.h"

namespace vx::core::features {

void directional_volume_market(const BarContext& c, int64_t window, const DirectionalVolumeInputs& in,
                               double* imbalance) {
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
    rolling_mean(c, window, col(up_df), col(up_cdf), up);
    rolling_mean(c, window, col(down_df), col(down_cdf), down);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (up[i] - down[i]) / (up[i] + down[i]);
}

}  // namespace vx::core::features
