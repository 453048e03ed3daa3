// Shared frame of the price and bar feature families: the tables of one call
// (rows by symbols, float64, any strides), the rows they share and the
// per-column scratch the families combine.
#pragma once

#include "core/rolling/rolling.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vx::core::features {

namespace rl = vx::core::rolling;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A read-only rows-by-symbols table.
struct Table {
    const double* p = nullptr;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 0;
    rl::Col col(std::ptrdiff_t j) const { return {p + j * col_stride, row_stride}; }
};

// A new rows-by-symbols table, column-major and contiguous.
struct Out {
    double* p = nullptr;
    std::ptrdiff_t n = 0;
    double* col(std::ptrdiff_t j) const { return p + j * n; }
};

// What every table of one call shares.
struct Frame {
    rl::Grid grid;            // row times, row count, merge_step, first closing row
    std::ptrdiff_t cols = 0;  // symbols
    double dti = 10;          // seconds per raw row
    double nan_limit = 0.1;   // largest missing share of a window
    int64_t ts0 = 0;          // time of the market's first row: origin of open-bar rescaling and of time axes
};

// Settings of an interpolated rolling statistic over `window` bars.
inline rl::Params window_params(const Frame& f, int64_t window, double q = 0.5) {
    rl::Params p;
    p.rolling_step = window;
    p.min_periods = rl::min_periods(window, f.nan_limit);
    p.q = q;
    p.interpolate = true;
    return p;
}

inline rl::Col as_col(const std::vector<double>& v) { return {v.data(), 1}; }
inline rl::Col as_col(const double* v) { return {v, 1}; }

// Elapsed fraction of the open bar per row, 0 on closing rows.
inline std::vector<double> open_bar_fractions(const Frame& f) {
    std::vector<double> frac(static_cast<std::size_t>(f.grid.n));
    rl::row_fractions(f.grid, f.dti, frac.data());
    return frac;
}

// Floor division of doubles as numpy performs it (fmod-based divmod).
inline double floor_divide(double a, double b) {
    double mod = std::fmod(a, b);
    if (b == 0) return a / b;
    double div = (a - mod) / b;
    if (mod != 0) {
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, a / b);
    }
    return floordiv;
}

// Divisor that turns an open bar's running sum into a whole-bar rate: the
// elapsed share of the row's bar, 1 at the bar's right edge. Origin: the bar
// holding the market's first row time (ts0).
inline std::vector<double> running_sum_divisors(const Frame& f) {
    const auto n = static_cast<std::size_t>(f.grid.n);
    std::vector<double> factor(n);
    if (n == 0) return factor;
    const double length = static_cast<double>(f.grid.merge_step * static_cast<int64_t>(f.dti)) * 1e9;
    const double origin = floor_divide(static_cast<double>(f.ts0), length) * length;
    for (std::size_t i = 0; i < n; ++i) {
        const double norm_ts = static_cast<double>(f.grid.ts[i]) - origin;
        factor[i] = norm_ts / length - floor_divide(norm_ts - 1, length);
    }
    return factor;
}

}  // namespace vx::core::features
