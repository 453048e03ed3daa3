// Weighted quantile by linear interpolation on the cumulative weight, and its
// rolling form over merged bars with the bar in progress entering by its
// elapsed share.
#pragma once

#include "core/kernels/strided.h"

#include <cstdint>

namespace vx::core::kernels {

// Quantile at level q of the first n (values, weights) pairs; NaN values are
// skipped with their weights; NaN when no value is left.
double weighted_quantile(Strided<double> values, Strided<double> weights, std::int64_t n, double q);

// For every raw row inside a merged bar, the weighted quantile of the last
// `rolling_step` complete-bar values (read on the bar-closing rows of `df`,
// the oldest weighted by the share of the current bar still to come) and the
// running value of the bar in progress (from `cdf`, weighted by its elapsed
// share). `out` is column-major with df.rows rows and df.cols columns; cells
// that are not computed are NaN. Requires merge_step >= 1, rolling_step >= 1,
// min_periods >= 1, start_idx >= 0 and cdf at least the shape of df.
void rolling_weighted_quantile(Strided2<double> df, Strided2<double> cdf, std::int64_t merge_step,
                               std::int64_t rolling_step, double q, std::int64_t min_periods,
                               std::int64_t start_idx, double* out);

}  // namespace vx::core::kernels
