// Raw returns of one symbol's column: values at the target times against the
// row's own, and the label arithmetic of one sub-horizon.
#pragma once

#include "core/labels/path.h"

namespace vx::core::labels {

// diff[i] = x[rows[i]] - x[i] (the log price change, before compression).
void change_to_target(ColD x, const std::ptrdiff_t* rows, std::ptrdiff_t n, double* out);

// Funding return, covered horizon and duration to the target, missing where
// the row is not valid.
void target_measures(const int64_t* ts, ColI target, const std::ptrdiff_t* rows, ColD funding, ColD cs,
                     ColB valid, std::ptrdiff_t n, double* funding_ret, double* horizon, double* duration);

// x where valid, else missing.
void mask_invalid(ColD x, ColB valid, std::ptrdiff_t n, double* out);

struct Adjustment {
    bool horizon_adjusting, funding_adjusting, discrete;
    double sub_horizon;
};

// ret = raw; / horizon * sub_horizon; - funding; sign, or * 10000.
void adjust_return(ColD raw, ColD funding_ret, ColD horizon, std::ptrdiff_t n, const Adjustment& a, double* out);

// One term of the weighted mean of sub-horizon labels, in the order of the
// table arithmetic: num = 0 + r1 * w1 + r2 * w2 ..., den = 0 + w1 + w2 ...
// (first: the sums start at 0 here).
template <class W>
void accumulate_weighted(ColD ret, Col<W> weight, std::ptrdiff_t n, bool first, double* num, double* den) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double w = static_cast<double>(weight[i]);
        num[i] = (first ? 0.0 : num[i]) + ret[i] * w;
        den[i] = (first ? 0.0 : den[i]) + w;
    }
}

}  // namespace vx::core::labels
