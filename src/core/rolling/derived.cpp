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

// Rolling means of `ops` operands (closing rows from d[k], open bar from
// c[k]), all walked side by side by the plain driver: operand k's result at
// means + k * len, len = n rows when interpolated, else one value per bar.
void operand_means(const Grid& g, const Params& p, const Operand* d, const Operand* c, std::ptrdiff_t ops,
                   const double* frac, double* means) {
    const std::ptrdiff_t nb = g.bars();
    Vec seq(static_cast<std::size_t>(ops * nb));
    std::vector<Col> cols(static_cast<std::size_t>(ops));
    for (std::ptrdiff_t k = 0; k < ops; ++k) {
        double* s = seq.data() + k * nb;
        for (std::ptrdiff_t b = 0; b < nb; ++b) s[b] = d[k](g.close_row(b));
        cols[k] = Col{s, 1};
    }
    Grid bars_grid = g;  // the closing-row sequences as a grid of their own
    bars_grid.n = nb;
    bars_grid.merge_step = 1;
    bars_grid.start_idx = 0;
    if (!per_row(g, p)) {
        plain_table(Stat::mean, bars_grid, p, cols.data(), ops, means);
        return;
    }
    Vec bars(static_cast<std::size_t>(ops * nb));
    plain_table(Stat::mean, bars_grid, p, cols.data(), ops, bars.data());
    const double w = static_cast<double>(p.rolling_step);
    const std::ptrdiff_t lag = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step - 1, nb));
    const std::ptrdiff_t first = std::min<std::ptrdiff_t>(g.start_idx, g.n);
    for (std::ptrdiff_t k = 0; k < ops; ++k) {
        const double *s = seq.data() + k * nb, *pl = bars.data() + k * nb;
        double* rows = means + k * g.n;
        std::fill(rows, rows + first, kNaN);
        for (std::ptrdiff_t b = 0; b < nb; ++b) {
            const std::ptrdiff_t c0 = g.close_row(b), e = g.carry_end(b);
            const double v = pl[b], lagged = b - lag >= 0 ? s[b - lag] : kNaN;
            rows[c0] = v;
            for (std::ptrdiff_t r = c0 + 1; r < e; ++r) rows[r] = (v * w + (c[k](r) - lagged) * frac[r]) / w;
        }
    }
}

// Writes a per-bar or per-row result to the rows of the table.
void finish(const Grid& g, const Params& p, const Vec& v, double* out) {
    if (per_row(g, p)) std::copy(v.begin(), v.end(), out);
    else spread(g, v, out);
}

// The derived results of ncols columns from Ops operand means per column, in
// blocks of columns whose operands together fill the plain driver's lanes.
// fill(j, d, c) sets column j's Ops operands; combine(j, m, len) gets its
// means, operand i at m + i * len.
template <std::ptrdiff_t Ops, class Fill, class Combine>
void by_blocks(const Grid& g, const Params& p, std::ptrdiff_t ncols, const double* frac, Fill fill,
               Combine combine) {
    constexpr std::ptrdiff_t kBlock = 16 / Ops > 0 ? 16 / Ops : 1;
    const std::ptrdiff_t len = per_row(g, p) ? g.n : g.bars();
    Operand d[kBlock * Ops], c[kBlock * Ops];
    Vec means(static_cast<std::size_t>(kBlock * Ops * len));
    for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += kBlock) {
        const std::ptrdiff_t w = std::min(kBlock, ncols - j0);
        for (std::ptrdiff_t k = 0; k < w; ++k) fill(j0 + k, d + k * Ops, c + k * Ops);
        operand_means(g, p, d, c, w * Ops, frac, means.data());
        for (std::ptrdiff_t k = 0; k < w; ++k) combine(j0 + k, means.data() + k * Ops * len, len);
    }
}

// The five means of a pair after pair masking: x, y, x*x, y*y, x*y.
void pair_operands(Col x, Col cx, Col y, Col cy, Operand* d, Operand* c) {
    const Col none{nullptr, 0};
    d[0] = {x, none, x, y}, c[0] = {cx, none, cx, cy};
    d[1] = {y, none, x, y}, c[1] = {cy, none, cx, cy};
    d[2] = {x, x, x, y}, c[2] = {cx, cx, cx, cy};
    d[3] = {y, y, x, y}, c[3] = {cy, cy, cx, cy};
    d[4] = {x, y, x, y}, c[4] = {cx, cy, cx, cy};
}

// Row i of a pair's five window means (pair_operands' order): the two means,
// the covariance and the two variances.
struct PairMoments {
    double sx, sy, cov, vx, vy;
};
PairMoments pair_moments(const double* m, std::ptrdiff_t len, std::ptrdiff_t i) {
    const double sx = m[i], sy = m[len + i], sxx = m[2 * len + i], syy = m[3 * len + i], sxy = m[4 * len + i];
    return {sx, sy, sxy - sx * sy, sxx - sx * sx, syy - sy * sy};
}
}  // namespace

void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    std_table(g, p, &x, &cx, 1, frac, out);
}

void corr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
                std::ptrdiff_t ncols, const double* frac, double* out) {
    Vec r(static_cast<std::size_t>(per_row(g, p) ? g.n : g.bars()));
    by_blocks<5>(
        g, p, ncols, frac, [&](std::ptrdiff_t j, Operand* d, Operand* c) { pair_operands(x[j], cx[j], y[j], cy[j], d, c); },
        [&](std::ptrdiff_t j, const double* m, std::ptrdiff_t len) {
            for (std::ptrdiff_t i = 0; i < len; ++i) {
                const auto [sx, sy, cov, vx, vy] = pair_moments(m, len, i);
                r[i] = (vx > 0 && vy > 0) ? cov / std::sqrt(vx * vy) : kNaN;  // undefined on a flat window
            }
            finish(g, p, r, out + j * g.n);
        });
}

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    corr_table(g, p, &x, &cx, &y, &cy, 1, frac, out);
}

void lr_table(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y, const Col* cy,
              std::ptrdiff_t ncols, const double* frac, double* slope, double* intercept, double* r2) {
    const auto len0 = static_cast<std::size_t>(per_row(g, p) ? g.n : g.bars());
    Vec sl(len0), ic(len0), rr(len0);
    by_blocks<5>(
        g, p, ncols, frac, [&](std::ptrdiff_t j, Operand* d, Operand* c) { pair_operands(x[j], cx[j], y[j], cy[j], d, c); },
        [&](std::ptrdiff_t j, const double* m, std::ptrdiff_t len) {
            for (std::ptrdiff_t i = 0; i < len; ++i) {
                const auto [sx, sy, cov, vx, vy] = pair_moments(m, len, i);
                sl[i] = cov / vx;
                ic[i] = sy - sl[i] * sx;
                rr[i] = (vx > 0 && vy > 0) ? cov * cov / (vx * vy) : kNaN;
            }
            finish(g, p, sl, slope + j * g.n);
            finish(g, p, ic, intercept + j * g.n);
            finish(g, p, rr, r2 + j * g.n);
        });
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
    if (!per_row(g, p)) {
        plain_std_table(g, p, x, ncols, out);
        return;
    }
    Vec r(static_cast<std::size_t>(g.n));
    const Col none{nullptr, 0};
    by_blocks<2>(
        g, p, ncols, frac,
        [&](std::ptrdiff_t j, Operand* d, Operand* c) {
            d[0] = {x[j], none, none, none}, c[0] = {cx[j], none, none, none};
            d[1] = {x[j], x[j], none, none}, c[1] = {cx[j], cx[j], none, none};
        },
        [&](std::ptrdiff_t j, const double* m, std::ptrdiff_t len) {
            const double *m1 = m, *m2 = m + len;
            for (std::ptrdiff_t i = 0; i < len; ++i) {
                double v = m2[i] - m1[i] * m1[i];
                if (v < 0) v = 0;  // rounding on a flat window
                r[i] = std::sqrt(v);
            }
            finish(g, p, r, out + j * g.n);
        });
}

}  // namespace vx::core::rolling
