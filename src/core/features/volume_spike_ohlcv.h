// Volume spike OHLCV family: the bar of highest turnover in the window,
// described against the current price.
#pragma once

#include "core/features/volume_common.h"

namespace vx::core::features {

struct VolumeSpikeInputs {
    Col price, open, high, low, close, bq, sq, bpq, spq, copen, chigh, clow, cclose, cbq, csq, cbpq, cspq;
};

struct VolumeSpikeRefInputs {
    Col price, bq, sq, bpq, spq, cbq, csq, cbpq, cspq;
};

// ln(spike bar open, high, low, close / price) and ln(spike bar vwap / price).
// The spike bar is located once and read for all six values.
void volume_spike_market(const BarContext& c, int64_t window, const VolumeSpikeInputs& in, double* norm_open,
                         double* norm_high, double* norm_low, double* norm_close, double* norm_vwap);

// ln(spike bar vwap / price) of the reference market, located on its own turnover.
void volume_spike_ref_market(const BarContext& c, int64_t window, const VolumeSpikeRefInputs& in,
                             double* norm_vwap);

}  // namespace vx::core::features
