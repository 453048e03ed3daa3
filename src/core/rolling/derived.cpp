// Derived statistics: std, corr and lr from rolling means of the operands
// (plain or open-bar), maxref/minref from the rows of the other column's
// extreme (see rolling.h).
#include "core/rolling/rolling.h"

#include "core/rolling/lanes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Vec = std::vector<double>;

// The rolling mean of one sequence (the mean state in its first lane).
Vec seq_mean(const Vec& s, int64_t w, int64_t minp) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size());
    const double mp = static_cast<double>(minp);
    auto at = [&](std::ptrdiff_t i) { return Lanes<2>::V{s[i], kNaN}; };
    Vec out(s.size());
    MeanState<2> st;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (i == 0 || w == 1) st.reset(at(i));
        else if (i >= w) st.remove(at(i - w));
        st.add(at(i));
        out[i] = st.value(mp)[0];
    }
    return out;
}

// One value per bar written on its closing row and carried over the rows up
// to the next closing row; NaN before the first closing row.
void spread(const Grid& g, const Vec& r, double* out) {
    std::fill(out, out + std::min<std::ptrdiff_t>(g.start_idx, g.n), kNaN);
    if (g.bars() == 0) std::fill(out, out + g.n, kNaN);
    for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(r.size()); ++b)
        std::fill(out + g.close_row(b), out + g.carry_end(b), r[b]);
}

// Operand of a derived mean: a column or the product of two, missing where
// either masking column is missing.
struct Operand {
    Col a, b;    // b.p null: no product
    Col m1, m2;  // m1.p null: no mask
    double operator()(std::ptrdiff_t i) const {
        if (m1.p) {
            double u = m1[i], v = m2[i];
            if (u != u || v != v) return kNaN;
        }
        double x = a[i];
        return b.p ? x * b[i] : x;
    }
};

bool per_row(const Grid& g, const Params& p) { return p.interpolate && g.merge_step > 1; }

// Rolling mean of an operand (closing rows from `d`, open bar from `c`):
// one value per bar when plain, one per row when interpolated.
Vec operand_mean(const Grid& g, const Params& p, const Operand& d, const Operand& c, const double* frac) {
    std::ptrdiff_t nb = g.bars();
    Vec s(nb);
    for (std::ptrdiff_t b = 0; b < nb; ++b) s[b] = d(g.close_row(b));
    Vec bars = seq_mean(s, p.rolling_step, p.min_periods);
    if (!per_row(g, p)) return bars;
    Vec rows(g.n, kNaN);
    double w = static_cast<double>(p.rolling_step);
    std::ptrdiff_t lag = p.rolling_step - 1;
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        std::ptrdiff_t c0 = g.close_row(b);
        double pl = bars[b];
        rows[c0] = pl;
        double lagged = b - lag >= 0 ? s[b - lag] : kNaN;
        std::ptrdiff_t e = g.carry_end(b);
        for (std::ptrdiff_t r = c0 + 1; r < e; ++r) rows[r] = (pl * w + (c(r) - lagged) * frac[r]) / w;
    }
    return rows;
}

// Writes a per-bar or per-row result to the rows of the table.
void finish(const Grid& g, const Params& p, const Vec& v, double* out) {
    if (per_row(g, p)) std::copy(v.begin(), v.end(), out);
    else spread(g, v, out);
}
}  // namespace

void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    Col none{};
    Vec m1 = operand_mean(g, p, Operand{x, none, none, none}, Operand{cx, none, none, none}, frac);
    Vec m2 = operand_mean(g, p, Operand{x, x, none, none}, Operand{cx, cx, none, none}, frac);
    for (size_t i = 0; i < m1.size(); ++i) {
        double v = m2[i] - m1[i] * m1[i];
        if (v < 0) v = 0;  // rounding on a flat window
        m1[i] = std::sqrt(v);
    }
    finish(g, p, m1, out);
}

namespace {
struct Moments {
    Vec sx, sy, sxx, syy, sxy;
};
Moments pair_moments(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac) {
    Col none{};
    auto mean = [&](Col a, Col b, Col ca, Col cb) {
        return operand_mean(g, p, Operand{a, b, x, y}, Operand{ca, cb, cx, cy}, frac);
    };
    return Moments{mean(x, none, cx, none), mean(y, none, cy, none), mean(x, x, cx, cx), mean(y, y, cy, cy),
                   mean(x, y, cx, cy)};
}
}  // namespace

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    Moments mo = pair_moments(g, p, x, cx, y, cy, frac);
    Vec r(mo.sx.size());
    for (size_t i = 0; i < r.size(); ++i) {
        double cov = mo.sxy[i] - mo.sx[i] * mo.sy[i];
        double vx = mo.sxx[i] - mo.sx[i] * mo.sx[i];
        double vy = mo.syy[i] - mo.sy[i] * mo.sy[i];
        r[i] = (vx > 0 && vy > 0) ? cov / std::sqrt(vx * vy) : kNaN;  // undefined on a flat window
    }
    finish(g, p, r, out);
}

void lr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* slope,
               double* intercept, double* r2) {
    Moments mo = pair_moments(g, p, x, cx, y, cy, frac);
    size_t n = mo.sx.size();
    Vec sl(n), ic(n), rr(n);
    for (size_t i = 0; i < n; ++i) {
        double cov = mo.sxy[i] - mo.sx[i] * mo.sy[i];
        double vx = mo.sxx[i] - mo.sx[i] * mo.sx[i];
        double vy = mo.syy[i] - mo.sy[i] * mo.sy[i];
        sl[i] = cov / vx;
        ic[i] = mo.sy[i] - sl[i] * mo.sx[i];
        rr[i] = (vx > 0 && vy > 0) ? cov * cov / (vx * vy) : kNaN;
    }
    finish(g, p, sl, slope);
    finish(g, p, ic, intercept);
    finish(g, p, rr, r2);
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
    if (per_row(g, p)) {
        for (std::ptrdiff_t j = 0; j < ncols; ++j) std_column(g, p, x[j], cx[j], frac, out + j * g.n);
        return;
    }
    plain_std_table(g, p, x, ncols, out);
}

}  // namespace vx::core::rolling
