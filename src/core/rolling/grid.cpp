/*
 * Derives one table's bar layout from its row times in integer arithmetic: row numbers are floor
 * divisions of the times by the row length, the first closing row follows from the first row's
 * number, and each row's open-bar fraction follows from its own number. make_grid fills the Grid
 * view, and BarGrid adds the fractions to it.
 */
#include "core/rolling/grid.h"

#include <cmath>
#include <limits>

namespace vx::core::rolling {

bool merge_step_fits(int64_t merge_step, int64_t dti) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Bounding dti first keeps row_ns(dti) from overflowing before it is used as the divisor
    // below.
    if (merge_step < 1 || dti < 1 || dti > kMax / 1'000'000'000) return false;
    return merge_step <= kMax / row_ns(dti);
}

int64_t row_number(int64_t ts, int64_t step_ns) {
    int64_t q = ts / step_ns;
    // Division truncates toward zero, so a negative non-multiple steps down one: ts = -1 with step
    // 10 gives 0, then -1.
    if (ts % step_ns != 0 && ts < 0) --q;
    return q;
}

int64_t first_close(int64_t ts0, int64_t merge_step, int64_t dti) {
    // (r0 - 1) mod m with floor modulo, without forming r0 - 1 (r0 may be the
    // smallest row number).
    const int64_t r0 = row_number(ts0, row_ns(dti));
    int64_t rem = r0 % merge_step;  // r0 mod m, truncated
    if (rem < 0) rem += merge_step;
    // Example with m = 4: r0 = 6 gives rem 2, before 1 and a start of 2 (row number 8); r0 = 8
    // gives rem 0, before 3 and a start of 0.
    const int64_t before = rem == 0 ? merge_step - 1 : rem - 1;  // (r0 - 1) mod m
    return merge_step - (before + 1);
}

Grid make_grid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, int64_t dti) {
    Grid g;
    g.ts = ts;
    g.n = n;
    g.merge_step = merge_step;
    g.start_idx = n > 0 ? first_close(ts[0], merge_step, dti) : 0;
    return g;
}

void open_bar_fractions(const Grid& g, int64_t dti, double* frac) {
    const int64_t step = row_ns(dti), m = g.merge_step;
    const double md = static_cast<double>(m);
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        int64_t r = row_number(g.ts[i], step) % m;
        if (r < 0) r += m;
        frac[i] = static_cast<double>(r) / md;
    }
}

BarGrid::BarGrid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, int64_t dti)
    : grid(make_grid(ts, n, merge_step, dti)), frac(static_cast<std::size_t>(n)) {
    open_bar_fractions(grid, dti, frac.data());
}

int64_t min_periods(int64_t rolling_step, double nan_limit) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(rolling_step) * (1 - nan_limit)));
}

}  // namespace vx::core::rolling
