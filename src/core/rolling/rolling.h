// Rolling statistics over merged bars, per column or over whole tables.
//
// Contract
// - Files: grid.h (bar grid), states.h (window states), lanes.h (four
//   columns side by side), plain.cpp (plain driver), open_bar.cpp (open-bar
//   driver), derived.cpp (std, corr, lr, maxref/minref), comoments.h (their
//   window moments).
// - A column is a pointer + element stride (Col); every column of one call has
//   the same n rows on one gap-free time grid (Grid). NaN is a missing value.
// - Bars: closing rows at start_idx, start_idx + m, ... (m = merge_step, see
//   core/bars/bars.h; use bars::start_idx for start_idx). The closing-row
//   sequence S of a column is its values at the closing rows; nothing else of
//   a last-complete-bar column `df` is read by the plain statistics.
// - Window: the last rolling_step entries of S (fewer at the start).
//   min_periods = ceil(rolling_step * (1 - nan_limit)) present values are
//   needed (see min_periods()); otherwise NaN. The window mean, ewm, max,
//   min and quantile count +-inf as missing, as pandas' rolling and ewm do;
//   maxtime/mintime and the open-bar updates take the values as they are.
// - Plain result (interpolate false): the statistic on every closing row,
//   carried over at most m - 1 following rows (bounded forward fill); NaN
//   before the first closing row and where the closing row is NaN.
//     mean     pandas rolling mean (compensated running sums, same artifacts
//              guards) over S
//     ewm      alpha = 1 / (1 + rolling_step), adjust-free recursion, missing
//              entries keep the average; no min_periods
//     max/min  of the present values
//     quantile linear interpolation at q * (k - 1) of the k present values
//     maxtime/mintime  row time (ns, as double) of the closing row of the
//              window's extreme bar, earliest of equal extremes
// - Interpolated result (interpolate true): equal to the plain one on closing
//   rows; on a row inside the open bar updated from the open-bar column `cdf`
//   with the elapsed fraction f = (row number mod m) / m (row_fractions()):
//     ewm      plain * (1 - alpha*f) + cdf * (alpha*f)
//     mean     (plain * w + (cdf - df[oldest bar]) * f) / w
//     max/min  running extreme of cdf within the bar vs plain (NaN where the
//              open bar has no value yet or plain is NaN)
//     quantile weighted quantile of the window's bars (oldest weighted 1 - f,
//              others 1) and the open bar (weight f); NaN when cdf is NaN or
//              fewer than min_periods bars are present (the rolling kernel of
//              core/kernels/weighted_quantile.h; q must lie in [0, 1])
//     maxtime/mintime  time of the latest row at which the interpolated
//              extreme changed inside the open bar, else the plain time
// - Derived: std, corr and lr from the window's second moments (comoments.h):
//   the weighted points of the mean above (1/k per present bar; inside an
//   open bar f / rolling_step moved from the oldest bar to cdf), a pair
//   present where both values are finite, the moments taken as deviations
//   from a value of the window, so they stay close to exact arithmetic where
//   E[xy] - E[x]E[y] would cancel. A window whose spread is within the
//   rounding of its values (sqrt(var) <= 8 eps |mean|) is flat: its variance
//   and covariances are 0. std = sqrt(max(var, 0)); corr = cov /
//   sqrt(var_x * var_y) and r2 = cov^2 / (var_x * var_y) (the spreads taken
//   one at a time where those products leave the normal range), NaN where a
//   variance is <= 0, held in [-1, 1] and [0, 1]; slope = cov / var_x and
//   intercept = E[y] - slope * E[x] follow floating-point rules.
//   maxref/minref: value of x at the row whose time the extreme time of y
//   names (df of x on closing rows; with interpolate, cdf of x inside bars).
// - Outputs are contiguous arrays of n doubles. Functions allocate their own
//   scratch; no Python, safe without the GIL; inputs are never written.
#pragma once

#include "core/kernels/strided.h"
#include "core/rolling/grid.h"

#include <cstddef>
#include <cstdint>

namespace vx::core::rolling {

// One column: pointer + element stride (the core's strided view).
using Col = Strided<double>;

enum class Stat { ewm, mean, max, min, quantile, maxtime, mintime };

struct Params {
    int64_t rolling_step = 1;
    int64_t min_periods = 1;
    double q = 0.5;  // quantile only
    bool interpolate = true;
};

// Elapsed fraction of the open bar per row (open_bar_fractions of grid.h for
// a whole dti); kept for callers that hold dti as a double.
void row_fractions(const Grid& g, double dti, double* frac);

// Extreme positions over a sequence (sign 1: max, -1: min): position[i] is the
// index of the window's extreme (earliest of equals) or -1 when fewer than
// min_periods of the last rolling_step values are present.
void extreme_position(Col values, std::ptrdiff_t n, int64_t rolling_step, int64_t min_periods, int sign,
                      int64_t* position);

// Row of the window extreme per row (sign 1: max, -1: min): the row whose
// time "maxtime"/"mintime" gives, -1 where it is NaN. Plain: the closing row
// of the extreme bar; interpolated (p.interpolate, merge_step > 1): inside an
// open bar the latest row at which the interpolated extreme changed, else
// the plain row. Use this instead of turning times back into rows.
void extreme_rows(int sign, const Grid& g, const Params& p, Col df, Col cdf, int64_t* rows);

// Whole tables: ncols columns in, out column-major with g.n rows per column.
// Several columns are walked at once; each column's result is the one the
// per-column functions give. `frac` may be null when not interpolating.
void plain_table(Stat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out);
void basic_table(Stat s, const Grid& g, const Params& p, const Col* df, const Col* cdf, std::ptrdiff_t ncols,
                 const double* frac, double* out);
void std_table(const Grid& g, const Params& p, const Col* x, const Col* cx, std::ptrdiff_t ncols, const double* frac,
               double* out);
// corr and lr of whole tables: the operand means of several columns walked
// side by side; each column's result is the one corr_column / lr_column give.
void corr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
                std::ptrdiff_t ncols, const double* frac, double* out);
void lr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
              std::ptrdiff_t ncols, const double* frac, double* slope, double* intercept, double* r2);
// The plain std of whole tables (std_table without the open-bar update).
void plain_std_table(const Grid& g, const Params& p, const Col* x, std::ptrdiff_t ncols, double* out);

// Basic statistics: plain, then (if p.interpolate) the open-bar update.
// `frac` may be null when p.interpolate is false.
void basic_column(Stat s, const Grid& g, const Params& p, Col df, Col cdf, const double* frac, double* out);

// The two halves separately. `plain` is the plain result of the same column.
void plain_column(Stat s, const Grid& g, const Params& p, Col df, double* out);
void interpolate_column(Stat s, const Grid& g, const Params& p, Col df, Col cdf, const double* plain,
                        const double* frac, double* out);

// Derived statistics (x: df/cdf, y: ref_df/ref_cdf).
void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out);
void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out);
void lr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* slope,
               double* intercept, double* r2);
// sign 1: maxref, -1: minref. x and y share the grid.
void extreme_ref_column(int sign, const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy,
                        const double* frac, double* out);

// Pieces shared by the drivers: the plain extreme rows of one column, and
// row positions turned into row times (NaN for -1).
void plain_rows(const Grid& g, const Params& p, Col df, int sign, int64_t* rows);
void rows_to_times(const Grid& g, const int64_t* rows, double* out);

}  // namespace vx::core::rolling
