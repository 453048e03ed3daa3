// Derived statistics: std, corr and lr from the window moments of
// comoments.h (plain or open-bar), maxref/minref from the rows of the other
// column's extreme (see rolling.h).
#include "core/rolling/rolling.h"

#include "core/rolling/comoments.h"

#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Treats one column as a one-column table by passing the addresses of the by-value Col arguments.
void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    std_table(g, p, &x, &cx, 1, frac, out);
}

void corr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
                std::ptrdiff_t ncols, const double* frac, double* out) {
    // Only the first output is used for corr; the other two are passed as null.
    moment_table(MomentStat::corr, g, p, x, cx, y, cy, ncols, frac, out, nullptr, nullptr);
}

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    corr_table(g, p, &x, &cx, &y, &cy, 1, frac, out);
}

void lr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
              std::ptrdiff_t ncols, const double* frac, double* slope, double* intercept, double* r2) {
    moment_table(MomentStat::lr, g, p, x, cx, y, cy, ncols, frac, slope, intercept, r2);
}

void lr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* slope,
               double* intercept, double* r2) {
    lr_table(g, p, &x, &cx, &y, &cy, 1, frac, slope, intercept, r2);
}

// For each row, takes x at the row where y reached its window extreme (the maximum for a positive
// sign, as extreme_rows finds it); a negative row means there is no extreme and gives NaN.
void extreme_ref_column(int sign, const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy,
                        const double* frac, double* out) {
    (void)frac;
    std::vector<int64_t> rows(static_cast<std::size_t>(g.n));
    extreme_rows(sign, g, p, y, cy, rows.data());
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        int64_t r = rows[i];
        if (r < 0) {
            out[i] = kNaN;
        } else if (p.interpolate && !g.is_close(i)) {
            out[i] = cx[r];
        } else {
            out[i] = x[r];
        }
    }
}

void std_table(const Grid& g, const Params& p, const Col* x, const Col* cx, std::ptrdiff_t ncols, const double* frac,
               double* out) {
    // The column is passed as both sides of the pair, so the moment kernel computes its moments
    // against itself.
    moment_table(MomentStat::std, g, p, x, cx, x, cx, ncols, frac, out, nullptr, nullptr);
}

void plain_std_table(const Grid& g, const Params& p, const Col* x, std::ptrdiff_t ncols, double* out) {
    // Interpolation is switched off on a copy, so the caller's Params stay unchanged; x serves as
    // its own open-bar column and no fractions are passed.
    Params plain = p;
    plain.interpolate = false;
    std_table(g, plain, x, x, ncols, nullptr, out);
}

}  // namespace vx::core::rolling
