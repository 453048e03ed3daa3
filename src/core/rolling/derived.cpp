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

// One value per bar written on its closing row and carried over the rows up
// to the next closing row; NaN before the first closing row.
void spread(const Grid& g, const Vec& r, double* out) {
    std::fill(out, out + std::min<std::ptrdiff_t>(g.start_idx, g.n), kNaN);
    if (g.bars() == 0) std::fill(out, out + g.n, kNaN);
    for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(r.size()); ++b)
        std::fill(out + g.close_row(b), out + g.carry_end(b), r[b]);
}

bool per_row(const Grid& g, const Params& p) { return p.interpolate && g.merge_step > 1; }

// Writes a per-bar or per-row result to the rows of the table.
void finish(const Grid& g, const Params& p, const Vec& v, double* out) {
    if (per_row(g, p)) std::copy(v.begin(), v.end(), out);
    else spread(g, v, out);
}

// Scratch of one call: a result per row or per bar, the closing-row sequences.
struct Scratch {
    Vec r, bx, by;
    Scratch(const Grid& g, const Params& p, bool pair)
        : r(static_cast<std::size_t>(per_row(g, p) ? g.n : g.bars())),
          bx(static_cast<std::size_t>(g.bars())),
          by(pair ? static_cast<std::size_t>(g.bars()) : 0) {}
};

// A correlation or r2 stays in its range where rounding would take it out.
double clamp_unit(double v, double lo) { return v < lo ? lo : (v > 1 ? 1 : v); }

}  // namespace

void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    std_table(g, p, &x, &cx, 1, frac, out);
}

void corr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
                std::ptrdiff_t ncols, const double* frac, double* out) {
    Scratch sc(g, p, true);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        window_moments<true>(g, p, x[j], cx[j], y[j], cy[j], frac, sc.bx.data(), sc.by.data(),
                             [&](std::ptrdiff_t i, const Moments& m) {
                                 sc.r[i] = (m.vx > 0 && m.vy > 0) ? clamp_unit(m.cov / std::sqrt(m.vx * m.vy), -1)
                                                                  : kNaN;  // undefined on a flat window
                             });
        finish(g, p, sc.r, out + j * g.n);
    }
}

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    corr_table(g, p, &x, &cx, &y, &cy, 1, frac, out);
}

void lr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
              std::ptrdiff_t ncols, const double* frac, double* slope, double* intercept, double* r2) {
    Scratch sc(g, p, true);
    Vec ic(sc.r.size()), rr(sc.r.size());
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        window_moments<true>(g, p, x[j], cx[j], y[j], cy[j], frac, sc.bx.data(), sc.by.data(),
                             [&](std::ptrdiff_t i, const Moments& m) {
                                 const double sl = m.cov / m.vx;
                                 sc.r[i] = sl;
                                 ic[i] = m.my - sl * m.mx;
                                 rr[i] = (m.vx > 0 && m.vy > 0) ? clamp_unit(m.cov * m.cov / (m.vx * m.vy), 0) : kNaN;
                             });
        finish(g, p, sc.r, slope + j * g.n);
        finish(g, p, ic, intercept + j * g.n);
        finish(g, p, rr, r2 + j * g.n);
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
    Scratch sc(g, p, false);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        window_moments<false>(g, p, x[j], cx[j], x[j], cx[j], frac, sc.bx.data(), nullptr,
                              [&](std::ptrdiff_t i, const Moments& m) {
                                  sc.r[i] = std::sqrt(m.vx < 0 ? 0 : m.vx);  // rounding on a flat window
                              });
        finish(g, p, sc.r, out + j * g.n);
    }
}

void plain_std_table(const Grid& g, const Params& p, const Col* x, std::ptrdiff_t ncols, double* out) {
    Params plain = p;
    plain.interpolate = false;
    std_table(g, plain, x, x, ncols, nullptr, out);
}

}  // namespace vx::core::rolling
