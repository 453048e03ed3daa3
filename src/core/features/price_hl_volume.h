// Price high/low volume family: turnover of the bars that made the window's
// price extremes.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct PriceHlVolumeInputs {
    Col high, low, bq, sq, bpq, spq, chigh, clow, cbq, csq, cbpq, cspq;
};

// imbalance0 compares the turnover where the highest high and the lowest low
// were made, imbalance1 where the highest and lowest bar vwap were made.
void price_hl_volume_market(const BarContext& c, int64_t window, const PriceHlVolumeInputs& in,
                            double* imbalance0, double* imbalance1);

}  // namespace vx::core::features
