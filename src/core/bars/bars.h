// Merged-interval bars: one raw column (one row per DUMP_TIME_INTERVAL
// seconds) turned into bars of `merge_step` raw rows.
//
// Contract
// - Input: one column as a pointer + element stride + length n (n >= 1), the
//   rows forming a gap-free time grid. NaN is a missing value.
// - Bars are aligned to whole multiples of their length since the epoch and
//   labelled by their right end. Row number of a time: ts / 1e9 / dti. A row
//   closes a bar when its row number is divisible by merge_step. The first
//   bar-closing row is at position start_idx (0 .. merge_step - 1); then every
//   merge_step rows. A table that starts inside a bar has a partial first bar.
// - Outputs are contiguous arrays of n doubles (either may be null):
//   out_df  (last complete bar): on a closing row the aggregate of the bar it
//           closes, carried over the following rows up to the next closing
//           row; NaN before the first closing row.
//   out_cdf (open bar): the running aggregate of the row's bar over its rows
//           up to this one; on a closing row equal to out_df.
// - Aggregations (a bar with no present value gives NaN, also for sums):
//   first / last: first / last present value; max / min: of present values;
//   sum: compensated (Kahan) sum of present values, in row order.
//   Open bar: first/last/max/min carry the running value over missing rows
//   (NaN before the bar's first value); sum is NaN on a row whose own value is
//   missing (nothing carried) and the running sum where it is present.
// - merge_step 1: both outputs equal the input.
// - Pure C++: no allocation beyond locals, no Python, safe without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vx::core::bars {

enum class Agg { first, max, min, last, sum };

// "first", "max", "min", "last"; any other name aggregates by sum.
Agg agg_from_name(std::string_view name);

// Position of the first bar-closing row of a table whose first row is at
// time ts0 (ns): merge_step - (((n0 - 1) mod merge_step) + 1), floor modulo,
// n0 the row number of ts0. A whole dti takes rolling::first_close (integers,
// core/rolling/grid.h); a fractional one the row number in double precision.
// Always in 0 .. merge_step - 1.
int64_t start_idx(int64_t ts0, int64_t merge_step, double dti);

// One column, both tables (see above). merge_step >= 1.
void merge_column(const double* x, std::ptrdiff_t stride, std::ptrdiff_t n, int64_t merge_step,
                  int64_t start_idx, Agg agg, double* out_df, double* out_cdf);

}  // namespace vx::core::bars
