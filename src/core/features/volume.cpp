#include "core/features/volume.h"

namespace vx::core::features {

void volume_market(const BarContext& c, int64_t window, const VolumeInputs& in, double* r_bpq, double* r_spq,
                   double* imbalance) {
    const std::ptrdiff_t n = c.rows();
    std::vector<double> cb(static_cast<std::size_t>(n)), cs(static_cast<std::size_t>(n));
    rescale(in.cbpq, c.factor.data(), n, cb.data());
    rescale(in.cspq, c.factor.data(), n, cs.data());
    rolling_mean(c, window, in.bpq, col(cb.data()), r_bpq);
    rolling_mean(c, window, in.spq, col(cs.data()), r_spq);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (r_bpq[i] - r_spq[i]) / (r_bpq[i] + r_spq[i]);
}

void volume_ref_trade_ratio(const double* ref_r_bpq, const double* ref_r_spq, const double* r_bpq,
                            const double* r_spq, std::ptrdiff_t n, double* ratio) {
    for (std::ptrdiff_t i = 0; i < n; ++i) ratio[i] = (ref_r_bpq[i] + ref_r_spq[i]) / (r_bpq[i] + r_spq[i]);
}

void difference(const double* a, const double* b, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

}  // namespace vx::core::features
