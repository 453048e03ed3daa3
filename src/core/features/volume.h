// Volume family: buyer- against seller-initiated turnover over the window.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct VolumeInputs {
    Col bpq, spq, cbpq, cspq;  // open-bar sums as read (rescaled here)
};

// One symbol of one market: the interpolated mean turnovers of both sides and
// imbalance = (r_bpq - r_spq) / (r_bpq + r_spq).
void volume_market(const BarContext& c, int64_t window, const VolumeInputs& in, double* r_bpq, double* r_spq,
                   double* imbalance);

// ratio = (ref_r_bpq + ref_r_spq) / (r_bpq + r_spq)
void volume_ref_trade_ratio(const double* ref_r_bpq, const double* ref_r_spq, const double* r_bpq,
                            const double* r_spq, std::ptrdiff_t n, double* ratio);

// out = a - b
void difference(const double* a, const double* b, std::ptrdiff_t n, double* out);

}  // namespace vx::core::features
