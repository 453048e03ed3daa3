#include "core/features/volume.h"

namespace vx::core::features {

void volume_market(const BarContext& c, int64_t window, const VolumeInputs& in, double* imbalance, double* total) {
    const std::ptrdiff_t n = c.rows();
    double *adjusted = c.scratch(0), *r_bpq = c.scratch(1), *r_spq = c.scratch(2);
    rescale(in.cbpq, c.factor.data(), n, adjusted);
    rolling_mean(c, window, in.bpq, col(adjusted), r_bpq);
    rescale(in.cspq, c.factor.data(), n, adjusted);
    rolling_mean(c, window, in.spq, col(adjusted), r_spq);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (r_bpq[i] - r_spq[i]) / (r_bpq[i] + r_spq[i]);
    if (total)
        for (std::ptrdiff_t i = 0; i < n; ++i) total[i] = r_bpq[i] + r_spq[i];
}

void volume_ref_trade_ratio(const double* ref_total, const double* total, std::ptrdiff_t n, double* ratio) {
    for (std::ptrdiff_t i = 0; i < n; ++i) ratio[i] = ref_total[i] / total[i];
}

void difference(const double* a, const double* b, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

}  // namespace vx::core::features
