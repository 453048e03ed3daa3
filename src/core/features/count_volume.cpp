#include "core/features/count_volume.h"

namespace vx::core::features {

void count_volume_market(const BarContext& c, int64_t window, const CountVolumeInputs& in, double* imbalance0,
                         double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    double *adj = c.scratch(0), *r_bc = c.scratch(1), *r_sc = c.scratch(2), *r_bpq = c.scratch(3),
           *r_spq = c.scratch(4);
    const double* f = c.factor.data();
    rescale(in.cbc, f, n, adj);
    rolling_mean(c, window, in.bc, col(adj), r_bc);
    rescale(in.csc, f, n, adj);
    rolling_mean(c, window, in.sc, col(adj), r_sc);
    rescale(in.cbpq, f, n, adj);
    rolling_mean(c, window, in.bpq, col(adj), r_bpq);
    rescale(in.cspq, f, n, adj);
    rolling_mean(c, window, in.spq, col(adj), r_spq);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        imbalance0[i] = (r_bc[i] - r_sc[i]) / (r_bc[i] + r_sc[i]);
        const double b = r_bpq[i] / r_bc[i], s = r_spq[i] / r_sc[i];
        imbalance1[i] = (b - s) / (b + s);
    }
}

}  // namespace vx::core::features
