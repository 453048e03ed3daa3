// Derived statistics: std, corr and lr from the window moments of
// comoments.h (plain or open-bar), maxref/minref from the rows of the other
// column's extreme (see rolling.h).
#include "core/rolling/rolling.h"

#include "core/rolling/comoments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Vec = std::vector<double>;

// The closing-row sequences of one call.
struct Scratch {
    Vec bx, by;
    Scratch(const Grid& g, bool pair)
        : bx(static_cast<std::size_t>(g.bars())), by(pair ? static_cast<std::size_t>(g.bars()) : 0) {}
};

// A correlation or r2 stays in its range where rounding would take it out.
double clamp_unit(double v, double lo) { return v < lo ? lo : (v > 1 ? 1 : v); }

}  // namespace

void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    std_table(g, p, &x, &cx, 1, frac, out);
}

void corr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
                std::ptrdiff_t ncols, const double* frac, double* out) {
    Scratch sc(g, true);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        double* o = out + j * g.n;
        window_moments<true>(g, p, x[j], cx[j], y[j], cy[j], frac, sc.bx.data(), sc.by.data(),
                             [o](std::ptrdiff_t i0, std::ptrdiff_t i1, const Moments& m) {
                                 const double r = (m.vx > 0 && m.vy > 0)
                                                      ? clamp_unit(m.cov / std::sqrt(m.vx * m.vy), -1)
                                                      : kNaN;  // undefined on a flat window
                                 for (std::ptrdiff_t i = i0; i < i1; ++i) o[i] = r;
                             });
    }
}

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    corr_table(g, p, &x, &cx, &y, &cy, 1, frac, out);
}

void lr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
              std::ptrdiff_t ncols, const double* frac, double* slope, double* intercept, double* r2) {
    Scratch sc(g, true);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        double *so = slope + j * g.n, *io = intercept + j * g.n, *ro = r2 + j * g.n;
        window_moments<true>(g, p, x[j], cx[j], y[j], cy[j], frac, sc.bx.data(), sc.by.data(),
                             [=](std::ptrdiff_t i0, std::ptrdiff_t i1, const Moments& m) {
                                 const double sl = m.cov / m.vx, ic = m.my - sl * m.mx;
                                 const double rr =
                                     (m.vx > 0 && m.vy > 0) ? clamp_unit(m.cov * m.cov / (m.vx * m.vy), 0) : kNaN;
                                 for (std::ptrdiff_t i = i0; i < i1; ++i) so[i] = sl, io[i] = ic, ro[i] = rr;
                             });
    }
}

void lr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* slope,
               double* intercept, double* r2) {
    lr_table(g, p, &x, &cx, &y, &cy, 1, frac, slope, intercept, r2);
}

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
    Scratch sc(g, false);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        double* o = out + j * g.n;
        window_moments<false>(g, p, x[j], cx[j], x[j], cx[j], frac, sc.bx.data(), nullptr,
                              [o](std::ptrdiff_t i0, std::ptrdiff_t i1, const Moments& m) {
                                  const double r = std::sqrt(m.vx < 0 ? 0 : m.vx);  // rounding on a flat window
                                  for (std::ptrdiff_t i = i0; i < i1; ++i) o[i] = r;
                              });
    }
}

void plain_std_table(const Grid& g, const Params& p, const Col* x, std::ptrdiff_t ncols, double* out) {
    Params plain = p;
    plain.interpolate = false;
    std_table(g, plain, x, x, ncols, nullptr, out);
}

}  // namespace vx::core::rolling
