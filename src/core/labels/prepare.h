// The day's price path before any horizon: merged-bar grid, in-bar fill and
// validity, fills of the log price, the horizon clocks of the range rules,
// missing-price runs and cumulative funding. One column per call, linear in
// the rows; logarithms are taken by the caller, so they match the table
// library bit for bit.
#pragma once

#include "core/labels/path.h"

#include <utility>
#include <vector>

namespace vx::core::labels {

// Row numbers s = ts / 1e9 / dti (double): a row closes a bar when
// trunc(s mod merge_step) == 0 (floor modulo); its bar number is
// trunc((s - 1) / merge_step).
void bar_grid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, double dti, uint8_t* boundary,
              int64_t* interval_num);

// Missing prices take the last earlier price of the same bar (consecutive
// rows with equal bar numbers); valid = the filled price is finite.
void fill_in_bar(ColD price, const int64_t* interval_num, std::ptrdiff_t n, double* filled, uint8_t* valid);

// Forward fill, then back fill, of missing values, in place.
void fill_forward_backward(double* x, std::ptrdiff_t n);

// Running sum that skips missing values (they stay missing), then forward
// filled, rows before the first value 0 (the funding clock).
void cumulate_filled(ColD x, std::ptrdiff_t n, double* out);

// Unweighted range clock: 10000 |d log price| between consecutive closing
// rows (the first 0, missing 0), summed, interpolated linearly by row
// position between closing rows (after the last: its sum), emptied where the
// price is not valid, forward filled, remaining rows 0.
void range_clock(ColD log_price, ColB valid, const uint8_t* boundary, std::ptrdiff_t n, double* out);

// Weighted range clock: each bar's move spread over its rows in proportion to
// the rows' own absolute moves (bar sums compensated as the table library
// sums groups).
void weighted_range_clock(ColD log_price, const uint8_t* boundary, const int64_t* interval_num,
                          std::ptrdiff_t n, double* out);

// Inner-move clock: 10000 * move, forward filled, leading missing rows 0.
void inner_move_clock(ColD move, std::ptrdiff_t n, double* out);

// Runs of consecutive closing rows whose price is not valid: (first, last)
// closing-row times, both inclusive.
std::vector<std::pair<int64_t, int64_t>> missing_segments(const int64_t* ts, ColB valid, const uint8_t* boundary,
                                                          std::ptrdiff_t n);

// Funding instants (funding_time == 0) of a column with a present rate:
// their rows go to `rows` and 1 + rate to `one_plus` (the caller takes the
// logarithm of those); every row of `out` is set missing.
void funding_instants(ColD rate, ColD funding_time, std::ptrdiff_t n, std::vector<std::ptrdiff_t>& rows,
                      std::vector<double>& one_plus, double* out);

}  // namespace vx::core::labels
