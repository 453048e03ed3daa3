// Count volume family: trade counts and notional per trade of both sides.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct CountVolumeInputs {
    Col bc, sc, bpq, spq, cbc, csc, cbpq, cspq;
};

// imbalance0 = (r_bc - r_sc) / (r_bc + r_sc);
// imbalance1 = (r_bpq / r_bc - r_spq / r_sc) / (r_bpq / r_bc + r_spq / r_sc).
void count_volume_market(const BarContext& c, int64_t window, const CountVolumeInputs& in, double* imbalance0,
                         double* imbalance1);

}  // namespace vx::core::features
