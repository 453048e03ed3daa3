// Kline engulfing family: turnover shares of the recent bars that the newest
// bar (last complete, and open) engulfs, rising minus falling, smoothed.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct KlineEngulfingInputs {
    Col open, high, low, close, bpq, spq, copen, cclose, cbpq, cspq;
};

void kline_engulfing_market(const BarContext& c, int64_t kline_step, int64_t signal_step,
                            const KlineEngulfingInputs& in, double* oc_imbalance, double* hl_imbalance);

}  // namespace vx::core::features
