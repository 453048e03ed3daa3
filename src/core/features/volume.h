// Volume family: buyer- against seller-initiated turnover over the window.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct VolumeInputs {
    Col bpq, spq, cbpq, cspq;  // open-bar sums as read (rescaled here)
};

// One symbol of one market: imbalance = (r_bpq - r_spq) / (r_bpq + r_spq) of
// the interpolated mean turnovers of both sides, and (when `total` is not
// null) their sum r_bpq + r_spq.
void volume_market(const BarContext& c, int64_t window, const VolumeInputs& in, double* imbalance, double* total);

// ratio = ref_total / total
void volume_ref_trade_ratio(const double* ref_total, const double* total, std::ptrdiff_t n, double* ratio);

// out = a - b
void difference(const double* a, const double* b, std::ptrdiff_t n, double* out);

}  // namespace vx::core::features
