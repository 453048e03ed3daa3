// Shared pieces of the trade-volume families: the per-call bar context, the
// open-bar rescaling of running sums and small element-wise helpers.
#pragma once

#include "core/features/price_common.h"
#include "core/rolling/rolling.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::core::features {

using rolling::Col;

// Everything a family needs to know about the rows of one call: the grid of
// the rolling statistics, the elapsed fraction of the open bar per row and the
// open-bar rescaling factor per row.
struct BarContext {
    rolling::Grid grid;
    double dti = 10.0;
    double nan_limit = 0.1;
    std::vector<double> frac;    // elapsed fraction for the interpolated statistics
    std::vector<double> factor;  // elapsed fraction used to rescale running sums

    // ts: contiguous row times (ns), n rows; ts0: the time that fixes the
    // origin of the rescaling (the first row time of the market's anchor table).
    BarContext(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, double dti, double nan_limit,
               int64_t ts0);

    std::ptrdiff_t rows() const { return grid.n; }
    rolling::Params params(int64_t window) const;
    bool is_closing_row(std::ptrdiff_t r) const {
        return r >= grid.start_idx && (r - grid.start_idx) % grid.merge_step == 0;
    }

    // Scratch column k (n doubles), allocated on first use and reused for
    // every symbol of the call; columns are computed one after another.
    double* scratch(std::size_t k) const;
    // Scratch of the extreme search (times, located rows).
    double* times_scratch() const { return times_.data(); }
    int64_t* rows_scratch() const { return rows_.data(); }

private:
    mutable std::vector<std::vector<double>> scratch_;
    mutable std::vector<double> times_;
    mutable std::vector<int64_t> rows_;
};

// Elapsed fraction of the merged bar of every row, as the calculators'
// rescaling computes it (see running_sum_divisors), with the origin fixed by
// ts0 rather than by the first row: the reference market's sums are rescaled
// from the trade market's first row time.
void open_bar_factor(const int64_t* ts, std::ptrdiff_t n, int64_t ts0, int64_t merge_step, int64_t dti,
                     double* factor);

// out[i] = x[i] / factor[i]
void rescale(Col x, const double* factor, std::ptrdiff_t n, double* out);

// Interpolated rolling mean of (df, cdf) over `window` bars.
void rolling_mean(const BarContext& c, int64_t window, Col df, Col cdf, double* out);

// Row positions of the interpolated rolling extreme (sign 1: maximum, -1:
// minimum) of (df, cdf): the row whose time the extreme time names, -1 where
// there is none.
void extreme_rows(const BarContext& c, int64_t window, int sign, Col df, Col cdf, int64_t* rows);

// The located value: on closing rows df at the located row, elsewhere cdf at
// the located row; NaN where no row is located.
void gather_located(const BarContext& c, const int64_t* rows, Col df, Col cdf, double* out);

inline Col col(const double* p) { return Col{p, 1}; }

}  // namespace vx::core::features
