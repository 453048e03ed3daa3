/*
 * Builds the per-call BarContext from the row times: the rolling grid, the elapsed fraction per
 * row and the open-bar factor. It also supplies the helpers the volume families call in sequence:
 * rescaling running sums, the interpolated rolling mean, locating the row of a rolling extreme and
 * reading values at located rows. Scratch storage sits in mutable vectors, so const calls reuse it
 * across symbols.
 */
#include "core/features/volume_common.h"

#include "core/bars/bars.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx::core::features {

BarContext::BarContext(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, double dti_, double nan_limit_,
                       int64_t ts0)
    : dti(dti_),
      nan_limit(nan_limit_),
      frac(static_cast<std::size_t>(n)),
      factor(static_cast<std::size_t>(n)),
      times_(static_cast<std::size_t>(n)),
      rows_(static_cast<std::size_t>(n)) {
    grid.ts = ts;
    grid.n = n;
    grid.merge_step = merge_step;
    // With no rows, ts[0] is never read and frac and factor stay empty.
    grid.start_idx = n > 0 ? bars::start_idx(ts[0], merge_step, dti) : 0;
    if (n > 0) {
        rolling::row_fractions(grid, dti, frac.data());
        open_bar_factor(ts, n, ts0, merge_step, static_cast<int64_t>(dti), factor.data());
    }
}

double* BarContext::scratch(std::size_t k) const {
    // Column k is created on the first request for it and sized to the row count.
    if (scratch_.size() <= k) scratch_.resize(k + 1);
    if (scratch_[k].size() != static_cast<std::size_t>(grid.n)) scratch_[k].resize(static_cast<std::size_t>(grid.n));
    return scratch_[k].data();
}

rolling::Params BarContext::params(int64_t window) const {
    rolling::Params p;
    p.rolling_step = window;
    // interpolate makes the rolling statistics use the open bar's elapsed fraction from frac.
    p.min_periods = rolling::min_periods(window, nan_limit);
    p.interpolate = true;
    return p;
}

void open_bar_factor(const int64_t* ts, std::ptrdiff_t n, int64_t ts0, int64_t merge_step, int64_t dti,
                     double* factor) {
    // One merged bar in nanoseconds: merge_step 6 and dti 10 give 60 s, or 6e10.
    const double length = static_cast<double>(merge_step * dti) * 1e9;
    const double origin = floor_divide(static_cast<double>(ts0), length) * length;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double norm = static_cast<double>(ts[i]) - origin;
        // With floored division and lengths in units of one bar, norm 0.5 gives factor 0.5, and
        // norm 1 gives 1 - floor(0 / 1) = 1. So a row on a bar boundary counts as a full bar, not
        // an empty one; norm 1.5 gives 0.5 again.
        factor[i] = norm / length - floor_divide(norm - 1, length);
    }
}

void rescale(Col x, const double* factor, std::ptrdiff_t n, double* out) {
    // Contiguous fast path; the strided loop below computes the same values.
    if (x.stride == 1) {
        const double* p = x.p;
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = p[i] / factor[i];
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i] / factor[i];
}

void rolling_mean(const BarContext& c, int64_t window, Col df, Col cdf, double* out) {
    rolling::basic_column(rolling::Stat::mean, c.grid, c.params(window), df, cdf, c.frac.data(), out);
}

void extreme_rows(const BarContext& c, int64_t window, int sign, Col df, Col cdf, int64_t* rows) {
    const std::ptrdiff_t n = c.rows();
    double* times = c.times_scratch();
    rolling::basic_column(sign > 0 ? rolling::Stat::maxtime : rolling::Stat::mintime, c.grid, c.params(window), df,
                          cdf, c.frac.data(), times);
    const int64_t* ts = c.grid.ts;
    const int64_t step = static_cast<int64_t>(c.dti * 1e9);
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const double t = times[r];
        // No extreme in the window: -1, which gather_located turns into NaN.
        if (std::isnan(t)) {
            rows[r] = -1;
            continue;
        }
        const int64_t it = static_cast<int64_t>(t);
        // Guesses the row assuming rows spaced by dti from ts[0] (ts[0] 0 and a step of 1e10 put
        // 3e10 at row 3). A guess that misses is replaced by a binary search, which needs ts
        // ascending.
        int64_t pos = step > 0 ? (it - ts[0]) / step : -1;
        if (pos < 0 || pos >= n || ts[pos] != it) {
            const int64_t* hit = std::lower_bound(ts, ts + n, it);
            pos = (hit != ts + n && *hit == it) ? hit - ts : -1;
        }
        rows[r] = pos;
    }
}

void gather_located(const BarContext& c, const int64_t* rows, Col df, Col cdf, double* out) {
    const std::ptrdiff_t n = c.rows();
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const int64_t pos = rows[r];
        if (pos < 0) out[r] = kNaN;
        else out[r] = c.is_closing_row(r) ? df[pos] : cdf[pos];
    }
}

}  // namespace vx::core::features
