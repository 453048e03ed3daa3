// Window moments of one column or a pair (variance, covariance and the two
// means) for std, corr and lr, kept as sums of deviations from a shift K taken
// from the window, so that values far from zero with a small spread keep their
// digits (a mean of products less a product of means would cancel).
//
// The weighted points are those of the rolling mean (rolling.h): at a closing
// row the present pairs of the window's bars, 1/k each (k present); inside an
// open bar the oldest bar gives up f / rolling_step of its weight to the open
// bar's pair. A pair is present where both values are finite (one column: the
// value is finite); a window with fewer than min_periods present pairs is
// missing, and inside an open bar so is one whose open-bar pair or oldest
// bar's pair is missing.
//
// How the sums are kept: bars enter and leave by adding and subtracting their
// deviations from K. Every kPeriod windows (and at most every kRebuildBars
// bars) the sums are rebuilt from the window's values with K its newest present
// value; a column's sums are also rebuilt whenever one of its rows has a
// variance small against the rounding the updates may have left in it (the
// bound of recursive summation, |error| <= eps * sum of |partial sums|,
// tracked per sum) or against the cancellation of a K far from the window's
// mean. A flat window thus has a variance of exactly 0 (every deviation from K
// is 0) and the moments stay within a few 1e-11 (relative to the variances) of
// exact arithmetic on the same weighted points. A window flat within the
// rounding of its values counts as flat (kFlat).
//
// Columns side by side: W columns per vector (lanes.h), every lane stepped with
// the same element-wise operations and rebuilt on its own, so a column's
// result does not depend on the columns beside it. std walks four columns per
// AVX2 vector (comoments_avx2.cpp; two per SSE2 vector elsewhere); corr and lr
// one column at a time (W = 1, comoments.cpp), where wider lanes measured
// slower. Only templates here, for the reason lanes.h gives; no
// standard-library call inside.
#pragma once

#include "core/rolling/lanes.h"
#include "core/rolling/rolling.h"

namespace vx::core::rolling {

// The derived statistics built on the moments, and where they are written.
enum class MomentStat { std, corr, lr };

// One row's moments of W columns: the two means, the variances and the
// covariance (the population ones, divisor the total weight 1).
template <int W>
struct MomentRow {
    typename Lanes<W>::V mx, my, vx, vy, cov;
};

template <int W, bool Pair>
struct MomentLanes {
    using L = Lanes<W>;
    using V = typename L::V;
    using M = typename L::M;

    // A variance is trusted when it is at least this share of the bound of
    // its rounding / eps: a few 1e-11 relative at most.
    static constexpr double kTolerance = 1.0 / 65536;
    static constexpr std::ptrdiff_t kChunk = 64;        // rebuild: bars summed apart, then the chunk sums
    static constexpr std::ptrdiff_t kPeriod = 2;        // windows between rebuilds
    static constexpr std::ptrdiff_t kRebuildBars = 4096;

    // The closing-row values of the block's columns, W per bar (NaN: pair not
    // present); by unused for one column.
    const double* bx;
    const double* by;
    std::ptrdiff_t w;  // window, at most bars + 1
    V kx{}, ky{};                          // the shift
    V sx{}, sy{}, sxx{}, syy{}, sxy{};     // sums of deviations and their products
    V tx{}, ty{}, txx{}, tyy{};            // rounding bounds of sx, sy, sxx, syy / eps
    V k{};                                 // present pairs
    M fresh{};                             // sums rebuilt and not updated since

    static V zero() { return L::splat(0.0); }
    static V vabs(V v) { return L::select(v < zero(), -v, v); }
    static bool any(M m) {
        if constexpr (W == 1) return m[0] != 0;
        else if constexpr (W == 2) return (m[0] | m[1]) != 0;
        else return ((m[0] | m[1]) | (m[2] | m[3])) != 0;
    }
    static bool all(M m) { return !any(~m); }
    // Row i of W columns, in registers (no store and reload of single lanes).
    static V gather(const Col* c, std::ptrdiff_t i) {
        if constexpr (W == 1) return V{c[0][i]};
        else if constexpr (W == 2) return V{c[0][i], c[1][i]};
        else return V{c[0][i], c[1][i], c[2][i], c[3][i]};
    }
    static V load(const double* q) {
        V v;
        __builtin_memcpy(&v, q, sizeof v);
        return v;
    }
    V xs(std::ptrdiff_t b) const { return load(bx + b * W); }
    V ys(std::ptrdiff_t b) const { return load((Pair ? by : bx) + b * W); }

    // Adds (sign 1) or takes (-1) a bar's values on the lanes `on`.
    [[gnu::always_inline]] void update(V vx, V vy, M on, double sign) {
        const V dx = L::select(on, vx - kx, zero());
        sx += sign * dx;
        sxx += sign * (dx * dx);
        tx += vabs(sx);
        txx += vabs(sxx);
        if constexpr (Pair) {
            const V dy = L::select(on, vy - ky, zero());
            sy += sign * dy;
            syy += sign * (dy * dy);
            sxy += sign * (dx * dy);
            ty += vabs(sy);
            tyy += vabs(syy);
        }
        fresh &= ~on;
    }

    // Moves the window to end at bar b (bars enter in order 0, 1, ...).
    [[gnu::always_inline]] void step(std::ptrdiff_t b) {
        const V nan = L::splat(L::kNaN);
        const V vn = xs(b), wn = ys(b), vo = b >= w ? xs(b - w) : nan, wo = b >= w ? ys(b - w) : nan;
        const M in = L::finite(vn), out = L::finite(vo);
        const V left = k - L::ones(out);
        const M empty = left == zero();  // the window empties (or was empty): it starts again at vn
        const M start = empty & in;
        sx = L::select(empty, zero(), sx), sxx = L::select(empty, zero(), sxx);
        tx = L::select(empty, zero(), tx), txx = L::select(empty, zero(), txx);
        kx = L::select(start, vn, kx);
        if constexpr (Pair) {
            sy = L::select(empty, zero(), sy), syy = L::select(empty, zero(), syy);
            sxy = L::select(empty, zero(), sxy);
            ty = L::select(empty, zero(), ty), tyy = L::select(empty, zero(), tyy);
            ky = L::select(start, wn, ky);
        }
        fresh = (empty & start) | (~empty & fresh);
        update(vo, wo, out & ~empty, -1.0);
        update(vn, wn, in & ~empty, 1.0);
        k = left + L::ones(in);
    }

    // The sums of the window ending at bar b from its values, K its newest
    // present value, on the lanes `sel`.
    [[gnu::always_inline]] void rebuild(std::ptrdiff_t b, M sel) {
        const std::ptrdiff_t lo = b - w + 1 > 0 ? b - w + 1 : 0;
        V nkx = zero(), nky = zero();
        M found{};
        for (std::ptrdiff_t j = b; j >= lo && !all(found); --j) {
            const V v = xs(j);
            const M take = L::finite(v) & ~found;
            nkx = L::select(take, v, nkx);
            nky = L::select(take, ys(j), nky);
            found |= take;
        }
        V nsx = zero(), nsy = zero(), nsxx = zero(), nsyy = zero(), nsxy = zero(), ax = zero(), ay = zero(),
          cnt = zero();
        double chunks = 0;
        for (std::ptrdiff_t c0 = lo; c0 <= b; c0 += kChunk, chunks += 1) {
            V cx = zero(), cy = zero(), cxx = zero(), cyy = zero(), cxy = zero();
            const std::ptrdiff_t e = c0 + kChunk < b + 1 ? c0 + kChunk : b + 1;
            for (std::ptrdiff_t i = c0; i < e; ++i) {
                const V v = xs(i);
                const M on = L::finite(v);
                const V dx = L::select(on, v - nkx, zero());
                cx += dx;
                cxx += dx * dx;
                ax += vabs(dx);
                if constexpr (Pair) {
                    const V dy = L::select(on, ys(i) - nky, zero());
                    cy += dy;
                    cyy += dy * dy;
                    cxy += dx * dy;
                    ay += vabs(dy);
                }
                cnt += L::ones(on);
            }
            nsx += cx, nsxx += cxx;
            if constexpr (Pair) nsy += cy, nsyy += cyy, nsxy += cxy;
        }
        const double factor = static_cast<double>(kChunk) + chunks;
        kx = L::select(sel, nkx, kx), sx = L::select(sel, nsx, sx), sxx = L::select(sel, nsxx, sxx);
        tx = L::select(sel, factor * ax, tx), txx = L::select(sel, factor * vabs(nsxx), txx);
        if constexpr (Pair) {
            ky = L::select(sel, nky, ky), sy = L::select(sel, nsy, sy), syy = L::select(sel, nsyy, syy);
            sxy = L::select(sel, nsxy, sxy);
            ty = L::select(sel, factor * ay, ty), tyy = L::select(sel, factor * vabs(nsyy), tyy);
        }
        k = L::select(sel, cnt, k);
        fresh |= sel;
    }

    // A row's moments: the window alone (gw 0), or with weight gw = f /
    // rolling_step moved from the oldest bar's pair (lx, ly) to the open bar's
    // (cx, cy). Returns the lanes whose variances are trusted.
    [[gnu::always_inline]] M moments(V ik, double gw, V cx, V cy, V lx, V ly, MomentRow<W>& r) const {
        const V g = L::splat(gw);
        V ex = sx * ik, exx = sxx * ik, bound_x = exx;
        const V dcx = cx - kx, dlx = lx - kx;
        if (gw != 0) {
            ex += (dcx - dlx) * g;
            exx += (dcx * dcx - dlx * dlx) * g;
        }
        r.mx = kx + ex;
        r.vx = exx - ex * ex;
        const V aex = 2.0 * vabs(ex);
        bound_x += (txx + aex * tx) * ik;
        if (gw != 0) bound_x += (dcx * dcx + dlx * dlx + aex * (vabs(dcx) + vabs(dlx))) * g;
        M ok = r.vx >= kTolerance * bound_x;
        if constexpr (Pair) {
            V ey = sy * ik, eyy = syy * ik, exy = sxy * ik, bound_y = eyy;
            const V dcy = cy - ky, dly = ly - ky;
            if (gw != 0) {
                ey += (dcy - dly) * g;
                eyy += (dcy * dcy - dly * dly) * g;
                exy += (dcx * dcy - dlx * dly) * g;
            }
            r.my = ky + ey;
            r.vy = eyy - ey * ey;
            r.cov = exy - ex * ey;
            const V aey = 2.0 * vabs(ey);
            bound_y += (tyy + aey * ty) * ik;
            if (gw != 0) bound_y += (dcy * dcy + dly * dly + aey * (vabs(dcy) + vabs(dly))) * g;
            ok &= r.vy >= kTolerance * bound_y;
        } else {
            r.my = r.mx, r.vy = r.vx, r.cov = r.vx;
        }
        return ok;
    }
};

// The spread, relative to the window's mean, below which a window is flat:
// a few units in the last place, the rounding its values may carry.
inline constexpr double kFlat = 8 * 0x1p-52;

// The derived statistic of up to W columns (live of them; the others read
// NaN), written to out0 (std, corr, slope), out1 (intercept) and out2 (r2),
// each an array of live column pointers of g.n rows. scratch: 2 * W * bars
// doubles.
template <int W, MomentStat stat>
void moment_block(const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                  const Col* cy, int live, const double* frac, double* const* out0, double* const* out1,
                  double* const* out2, double* scratch) {
    using L = Lanes<W>;
    using V = typename L::V;
    using M = typename L::M;
    constexpr double kNaN = L::kNaN;
    const std::ptrdiff_t nb = g.bars();
    const bool rows = p.interpolate && g.merge_step > 1;
    constexpr bool pair = stat != MomentStat::std;
    using St = MomentLanes<W, true>;
    double* bx = scratch;
    double* by = scratch + nb * W;
    // NaN where the pair is not present (without a branch: u * 1, or NaN)
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        const std::ptrdiff_t r = g.close_row(b);
        V u = St::gather(x, r), v = pair ? St::gather(y, r) : u;
        const V one = (u - u) + (v - v) + 1.0;
        u *= one, v *= one;
        __builtin_memcpy(bx + b * W, &u, sizeof u);
        __builtin_memcpy(by + b * W, &v, sizeof v);
    }
    // A finite product that kept all its digits (neither overflowed nor below
    // the normal range).
    auto normal = [](double v) { return v >= 0x1p-1022 && v <= 0x1.fffffffffffffp+1023; };
    // cov / sqrt(vx * vy), the spreads divided one at a time where the product
    // of the variances would overflow or lose its digits (values near 1e-150
    // or 1e+80); otherwise as written, which keeps the last bits elsewhere.
    auto ratio = [&](double cov, double vx, double vy, double sx, double sy) {
        const double p = vx * vy;
        return normal(p) ? cov / __builtin_sqrt(p) : cov / sx / sy;
    };
    auto write = [&](int l, std::ptrdiff_t i0, std::ptrdiff_t i1, double mx, double my, double vx, double vy,
                     double cov) {
        // A spread within the rounding of the window's values is none: a
        // constant that went through arithmetic (a price over its own
        // interpolated mean) wobbles by an ulp, and the centred sums would
        // turn that wobble into a variance, a correlation and a fitted line.
        const double sx = __builtin_sqrt(vx < 0 ? 0 : vx), sy = __builtin_sqrt(vy < 0 ? 0 : vy);
        const bool flat_x = sx <= kFlat * __builtin_fabs(mx), flat_y = sy <= kFlat * __builtin_fabs(my);
        if constexpr (stat == MomentStat::std) {
            const double r = flat_x ? 0.0 : sx;
            for (std::ptrdiff_t i = i0; i < i1; ++i) out0[l][i] = r;
        } else if constexpr (stat == MomentStat::corr) {
            // undefined on a flat window; held in [-1, 1] where rounding takes it out
            double r = vx > 0 && vy > 0 && !flat_x && !flat_y ? ratio(cov, vx, vy, sx, sy) : kNaN;
            r = r < -1 ? -1 : (r > 1 ? 1 : r);
            for (std::ptrdiff_t i = i0; i < i1; ++i) out0[l][i] = r;
        } else {
            if (flat_x) vx = 0;
            if (flat_y) vy = 0;
            if (flat_x || flat_y) cov = 0;
            const double sl = cov / vx, ic = my - sl * mx;
            double r2 = kNaN;
            if (vx > 0 && vy > 0) {
                const double cc = cov * cov, p = vx * vy;
                if (normal(p) && (cc == 0 || normal(cc))) {
                    r2 = cc / p;
                } else {
                    const double r = ratio(cov, vx, vy, sx, sy);
                    r2 = r * r;
                }
            }
            r2 = r2 > 1 ? 1 : r2;
            for (std::ptrdiff_t i = i0; i < i1; ++i) out0[l][i] = sl, out1[l][i] = ic, out2[l][i] = r2;
        }
    };
    auto missing = [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
        for (int l = 0; l < live; ++l) write(l, i0, i1, kNaN, kNaN, kNaN, kNaN, kNaN);
    };
    missing(0, nb == 0 ? g.n : (g.start_idx < g.n ? g.start_idx : g.n));
    const std::ptrdiff_t w = p.rolling_step < nb + 1 ? static_cast<std::ptrdiff_t>(p.rolling_step) : nb + 1;
    const double wd = static_cast<double>(p.rolling_step);
    std::ptrdiff_t period = MomentLanes<W, true>::kPeriod * w;
    if (period > MomentLanes<W, true>::kRebuildBars) period = MomentLanes<W, true>::kRebuildBars;
    const V minp = L::splat(static_cast<double>(p.min_periods));
    auto walk = [&](auto& st) {
        std::ptrdiff_t last = 0;
        for (std::ptrdiff_t b = 0; b < nb; ++b) {
            if (b - last >= period) {
                st.rebuild(b, M{} == M{});
                last = b;
            } else {
                st.step(b);
            }
            const std::ptrdiff_t c0 = g.close_row(b), e = g.carry_end(b);
            const M valid = (st.k >= minp) & (st.k > L::splat(0.0));
            if (!st.any(valid)) {
                missing(c0, e);
                continue;
            }
            const std::ptrdiff_t oldest = b - w + 1;
            const V lx = rows && oldest >= 0 ? st.xs(oldest) : L::splat(L::kNaN);
            const V ly = rows && oldest >= 0 ? st.ys(oldest) : L::splat(L::kNaN);
            const M lagged = valid & L::finite(lx);
            for (bool again = true; again;) {
                again = false;
                const V ik = 1.0 / st.k;
                MomentRow<W> r;
                for (std::ptrdiff_t i = c0; i < (rows ? e : c0 + 1); ++i) {
                    M on = valid;
                    M ok;
                    if (i == c0) {
                        ok = st.moments(ik, 0, L::splat(0.0), L::splat(0.0), L::splat(0.0), L::splat(0.0), r);
                    } else {
                        const V u = St::gather(cx, i), v = pair ? St::gather(cy, i) : u;
                        on = lagged & L::finite(u) & L::finite(v);
                        ok = st.moments(ik, frac[i] / wd, u, v, lx, ly, r);
                    }
                    const M redo = on & ~ok & ~st.fresh;
                    if (st.any(redo)) {  // rebuild those columns' sums and form the bar's rows again
                        st.rebuild(b, redo);
                        again = true;
                        break;
                    }
                    const std::ptrdiff_t i1 = rows ? i + 1 : e;
                    for (int l = 0; l < live; ++l) {
                        if (on[l]) write(l, i, i1, r.mx[l], r.my[l], r.vx[l], r.vy[l], r.cov[l]);
                        else write(l, i, i1, kNaN, kNaN, kNaN, kNaN, kNaN);
                    }
                }
            }
        }
    };
    MomentLanes<W, pair> st{bx, by, w};
    walk(st);
}

// The derived statistic of a whole table, blocks of W columns (lanes of the
// processor's widest vectors: comoments_avx2.cpp where it has AVX2).
void moment_table(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                  const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1, double* out2);
// The AVX2 build of moment_table's blocks; false where the processor lacks it.
bool moment_table_avx2(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                       const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1,
                       double* out2);

// Runs moment_block over the table, W columns at a time.
template <int W>
void moment_blocks(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                   const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1, double* out2,
                   double* scratch) {
    static const double nan_cell = Lanes<W>::kNaN;  // the source of an unused lane
    for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += W) {
        const int live = static_cast<int>(ncols - j0 < W ? ncols - j0 : W);
        Col bx[W], bcx[W], byy[W], bcy[W];
        double *o0[W], *o1[W], *o2[W];
        for (int l = 0; l < W; ++l) {
            const bool used = l < live;
            bx[l] = used ? x[j0 + l] : Col{&nan_cell, 0};
            bcx[l] = used ? cx[j0 + l] : Col{&nan_cell, 0};
            byy[l] = used && y ? y[j0 + l] : Col{&nan_cell, 0};
            bcy[l] = used && cy ? cy[j0 + l] : Col{&nan_cell, 0};
            o0[l] = used ? out0 + (j0 + l) * g.n : nullptr;
            o1[l] = used && out1 ? out1 + (j0 + l) * g.n : nullptr;
            o2[l] = used && out2 ? out2 + (j0 + l) * g.n : nullptr;
        }
        switch (stat) {
            case MomentStat::std:
                moment_block<W, MomentStat::std>(g, p, bx, bcx, byy, bcy, live, frac, o0, o1, o2, scratch);
                break;
            case MomentStat::corr:
                moment_block<W, MomentStat::corr>(g, p, bx, bcx, byy, bcy, live, frac, o0, o1, o2, scratch);
                break;
            case MomentStat::lr:
                moment_block<W, MomentStat::lr>(g, p, bx, bcx, byy, bcy, live, frac, o0, o1, o2, scratch);
                break;
        }
    }
}

}  // namespace vx::core::rolling
