// Directional volume family: turnover of rising against falling bars.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct DirectionalVolumeInputs {
    Col open, close, bpq, spq, copen, cclose, cbpq, cspq;
};

// imbalance = (up - down) / (up + down), up and down the interpolated means of
// the turnover of rising and of falling bars (flat bars enter both as 0).
void directional_volume_market(const BarContext& c, int64_t window, const DirectionalVolumeInputs& in,
                               double* imbalance);

}  // namespace vx::core::features
