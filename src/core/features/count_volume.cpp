#include "core/features/count_volume.h"

namespace vx::core::features {

void count_volume_market(const BarContext& c, int64_t window, const CountVolumeInputs& in, double* imbalance0,
                         double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    const auto un = static_cast<std::size_t>(n);
    std::vector<double> adj(un), r_bc(un), r_sc(un), r_bpq(un), r_spq(un);
    const double* f = c.factor.data();
    rescale(in.cbc, f, n, adj.data());
    rolling_mean(c, window, in.bc, col(adj.data()), r_bc.data());
    rescale(in.csc, f, n, adj.data());
    rolling_mean(c, window, in.sc, col(adj.data()), r_sc.data());
    rescale(in.cbpq, f, n, adj.data());
    rolling_mean(c, window, in.bpq, col(adj.data()), r_bpq.data());
    rescale(in.cspq, f, n, adj.data());
    rolling_mean(c, window, in.spq, col(adj.data()), r_spq.data());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        imbalance0[i] = (r_bc[i] - r_sc[i]) / (r_bc[i] + r_sc[i]);
        const double b = r_bpq[i] / r_bc[i], s = r_spq[i] / r_sc[i];
        imbalance1[i] = (b - s) / (b + s);
    }
}

}  // namespace vx::core::features
