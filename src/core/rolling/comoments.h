// Window moments of one column or a pair (variance, covariance and the two
// means) for std, corr and lr, kept as sums of deviations from a shift K that
// follows the window, so that values far from zero with a small spread keep
// their digits (a mean of products less a product of means would cancel).
//
// The weighted points are those of the rolling mean (rolling.h): at a closing
// row the present pairs of the window's bars, 1/k each (k present); inside an
// open bar the oldest bar gives up f / rolling_step of its weight to the open
// bar's pair. A pair is present where both values are finite (one column: the
// value is finite); a window with fewer than min_periods present pairs is
// missing, and inside an open bar so is one whose open-bar pair or oldest
// bar's pair is missing.
//
// How the sums are kept (CoWindow): K is a present value of the window (the
// newest when the sums are rebuilt); bars enter and leave by adding and
// subtracting their deviations. The sums are rebuilt from the window's values
// when K's bar leaves the window (every rolling_step bars, so O(1) per bar
// amortised), after kRebuildBars updates, and whenever a row's variance is
// small against the rounding the updates may have left in it (the bound of
// recursive summation, |error| <= eps * sum of |partial sums|, tracked per
// sum). A flat window thus gives a variance of exactly 0 (every deviation from
// K is 0) and the moments stay within a few 1e-11 (relative to the variances)
// of exact arithmetic on the same weighted points.
//
// Templates only (derived.cpp instantiates them); no allocation, no Python.
#pragma once

#include "core/rolling/rolling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vx::core::rolling {

// One row's moments: the two means, the variances and the covariance (the
// population ones, divisor the total weight 1). All NaN where the row's window
// is missing.
struct Moments {
    double mx, my, vx, vy, cov;
};

template <bool Pair>
class CoWindow {
public:
    // bx, by: the closing-row sequences, NaN where the pair is not present
    // (by unused for one column); w: rolling_step.
    CoWindow(const double* bx, const double* by, std::ptrdiff_t w) : bx_(bx), by_(Pair ? by : bx), w_(w) {}

    // Moves the window to end at bar b (bars enter in order 0, 1, ...).
    void step(std::ptrdiff_t b) {
        if (k_ > 0 && (anchor_ <= b - 2 * w_ || updates_ >= kRebuildBars)) return rebuild(b);
        const bool out = b >= w_ && present(b - w_), in = present(b);
        if (k_ - out == 0) {  // the window empties (or was empty)
            clear();
            if (in) start(b);
            return;
        }
        // a missing bar adds and takes 0, which leaves the sums as they are
        update(out ? b - w_ : b, out ? -1.0 : 0.0);
        update(b, in ? 1.0 : 0.0);
        k_ += static_cast<std::ptrdiff_t>(in) - static_cast<std::ptrdiff_t>(out);
    }

    // The sums of the window ending at bar b from its values, K its newest
    // present value.
    void rebuild(std::ptrdiff_t b) {
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, b - w_ + 1);
        std::ptrdiff_t j = b;
        while (j >= lo && !present(j)) --j;
        clear();
        if (j < lo) return;
        anchor_ = j;
        kx_ = bx_[j];
        ky_ = by_[j];
        // chunks of kChunk bars summed apart, then the chunk sums: the
        // rounding bound is (kChunk + chunks) * sum of |terms|
        double ax = 0, ay = 0;  // sums of |deviations|
        std::ptrdiff_t chunks = 0;
        for (std::ptrdiff_t c0 = lo; c0 <= b; c0 += kChunk, ++chunks) {
            double cx = 0, cy = 0, cxx = 0, cyy = 0, cxy = 0;
            for (std::ptrdiff_t i = c0, e = std::min(b + 1, c0 + kChunk); i < e; ++i) {
                const bool in = present(i);  // a missing bar counts 0 (no branch)
                const double dx = in ? bx_[i] - kx_ : 0;
                cx += dx;
                cxx += dx * dx;
                ax += std::fabs(dx);
                if constexpr (Pair) {
                    const double dy = in ? by_[i] - ky_ : 0;
                    cy += dy;
                    cyy += dy * dy;
                    cxy += dx * dy;
                    ay += std::fabs(dy);
                }
                k_ += in;
            }
            sx_ += cx;
            sxx_ += cxx;
            if constexpr (Pair) {
                sy_ += cy;
                syy_ += cyy;
                sxy_ += cxy;
            }
        }
        const double factor = static_cast<double>(kChunk + chunks);
        tx_ = factor * ax;
        txx_ = factor * std::fabs(sxx_);
        ty_ = factor * ay;
        tyy_ = factor * std::fabs(syy_);
        fresh_ = true;
    }

    std::ptrdiff_t count() const { return k_; }
    bool present(std::ptrdiff_t b) const { return bx_[b] == bx_[b]; }
    // Whether the sums were rebuilt and not updated since.
    bool fresh() const { return fresh_; }

    // The per-bar part of a row's moments, formed once per bar (k > 0).
    struct Bar {
        double ex, ey, exx, eyy, exy;  // means of the deviations and their products
        double inv_k;
    };
    Bar bar() const {
        const double ik = 1.0 / static_cast<double>(k_);
        if constexpr (Pair) return {sx_ * ik, sy_ * ik, sxx_ * ik, syy_ * ik, sxy_ * ik, ik};
        else return {sx_ * ik, 0, sxx_ * ik, 0, 0, ik};
    }

    // A row's moments: the bar's window alone (gw 0), or with weight gw =
    // f / rolling_step moved from the oldest bar's pair (lx, ly) to the open
    // bar's pair (cx, cy). False where the sums' rounding may weigh more than
    // the tolerance against a variance (the caller rebuilds and asks again).
    bool moments(const Bar& m, double gw, double cx, double cy, double lx, double ly, Moments& out) const {
        double ex = m.ex, exx = m.exx, bound_x = m.exx;
        double dcx = 0, dlx = 0;
        if (gw != 0) {
            dcx = cx - kx_, dlx = lx - kx_;
            ex += (dcx - dlx) * gw;
            exx += (dcx * dcx - dlx * dlx) * gw;
        }
        out.mx = kx_ + ex;
        out.vx = exx - ex * ex;
        bound_x += (txx_ + 2 * std::fabs(ex) * tx_) * m.inv_k;
        if (gw != 0) bound_x += (dcx * dcx + dlx * dlx + 2 * std::fabs(ex) * (std::fabs(dcx) + std::fabs(dlx))) * gw;
        bool ok = out.vx >= kTolerance * bound_x;
        if constexpr (Pair) {
            double ey = m.ey, eyy = m.eyy, exy = m.exy, bound_y = m.eyy;
            double dcy = 0, dly = 0;
            if (gw != 0) {
                dcy = cy - ky_, dly = ly - ky_;
                ey += (dcy - dly) * gw;
                eyy += (dcy * dcy - dly * dly) * gw;
                exy += (dcx * dcy - dlx * dly) * gw;
            }
            out.my = ky_ + ey;
            out.vy = eyy - ey * ey;
            out.cov = exy - ex * ey;
            bound_y += (tyy_ + 2 * std::fabs(ey) * ty_) * m.inv_k;
            if (gw != 0)
                bound_y += (dcy * dcy + dly * dly + 2 * std::fabs(ey) * (std::fabs(dcy) + std::fabs(dly))) * gw;
            ok = ok && out.vy >= kTolerance * bound_y;
        } else {
            out.my = out.mx, out.vy = out.vx, out.cov = out.vx;
        }
        return ok;
    }

private:
    // A variance is trusted when it is at least this share of the bound of
    // its rounding / eps: about 3e-11 relative at most.
    static constexpr double kTolerance = 1.0 / 65536;
    static constexpr std::ptrdiff_t kChunk = 64;
    static constexpr std::ptrdiff_t kRebuildBars = 4096;  // updates between rebuilds at most

    void clear() {
        kx_ = ky_ = sx_ = sy_ = sxx_ = syy_ = sxy_ = tx_ = ty_ = txx_ = tyy_ = 0;
        k_ = 0;
        anchor_ = -1;
        updates_ = 0;
        fresh_ = false;
    }
    // The window's only pair: deviations 0, exactly.
    void start(std::ptrdiff_t b) {
        clear();
        k_ = 1;
        anchor_ = b;
        kx_ = bx_[b];
        ky_ = by_[b];
        fresh_ = true;
    }
    // Adds (sign 1) or takes (-1) bar b's deviations; sign 0 changes nothing.
    void update(std::ptrdiff_t b, double sign) {
        const double dx = sign != 0 ? bx_[b] - kx_ : 0;
        sx_ += sign * dx;
        sxx_ += sign * (dx * dx);
        tx_ += std::fabs(sx_);
        txx_ += std::fabs(sxx_);
        if constexpr (Pair) {
            const double dy = sign != 0 ? by_[b] - ky_ : 0;
            sy_ += sign * dy;
            syy_ += sign * (dy * dy);
            sxy_ += sign * (dx * dy);
            ty_ += std::fabs(sy_);
            tyy_ += std::fabs(syy_);
        }
        ++updates_;
        fresh_ = false;
    }

    const double* bx_;
    const double* by_;
    std::ptrdiff_t w_;
    double kx_ = 0, ky_ = 0;                           // the shift
    double sx_ = 0, sy_ = 0, sxx_ = 0, syy_ = 0, sxy_ = 0;  // sums of deviations and their products
    double tx_ = 0, ty_ = 0, txx_ = 0, tyy_ = 0;        // rounding bounds of sx, sy, sxx, syy / eps
    std::ptrdiff_t k_ = 0, anchor_ = -1, updates_ = 0;
    bool fresh_ = false;
};

// The moments of every row of one column (Pair false: x alone) or pair:
// emit(i0, i1, const Moments&) for the rows [i0, i1) that take them (a
// closing row and, when not interpolating, the rows that carry its value;
// each row inside an open bar alone when interpolating, that is with
// p.interpolate and merge_step > 1); every row of the table once, in order.
// bx, by: scratch of g.bars() doubles each (by unused for one column).
template <bool Pair, class Emit>
void window_moments(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* bx,
                    double* by, Emit emit) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const Moments none{kNaN, kNaN, kNaN, kNaN, kNaN};
    const std::ptrdiff_t nb = g.bars();
    const bool rows = p.interpolate && g.merge_step > 1;
    auto finite = [](double v) { return v - v == 0; };
    // NaN where the pair is not present (without a branch: 1 + 0 + 0, or NaN)
    const Col xs = x.every(g.start_idx, g.merge_step), ys = y.every(g.start_idx, g.merge_step);
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        const double u = xs[b], v = Pair ? ys[b] : u, one = (u - u) + (v - v) + 1.0;
        bx[b] = u * one;
        if constexpr (Pair) by[b] = v * one;
    }
    emit(0, nb == 0 ? g.n : std::min<std::ptrdiff_t>(g.start_idx, g.n), none);
    const auto w = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step, nb + 1));
    const double wd = static_cast<double>(p.rolling_step);
    CoWindow<Pair> win(bx, by, w);
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        win.step(b);
        const std::ptrdiff_t c0 = g.close_row(b), e = g.carry_end(b);
        const std::ptrdiff_t k = win.count();
        if (k == 0 || k < p.min_periods) {
            emit(c0, e, none);
            continue;
        }
        const std::ptrdiff_t oldest = b - w + 1;
        const bool lagged = rows && oldest >= 0 && win.present(oldest);
        for (bool again = true; again;) {
            again = false;
            const auto m = win.bar();
            Moments mo;
            for (std::ptrdiff_t i = c0; i < (rows ? e : c0 + 1); ++i) {
                bool trusted = true;
                if (i == c0) {
                    trusted = win.moments(m, 0, 0, 0, 0, 0, mo);
                } else {
                    const double u = cx[i], v = Pair ? cy[i] : u;
                    if (!lagged || !finite(u) || !finite(v)) {
                        emit(i, i + 1, none);
                        continue;
                    }
                    trusted = win.moments(m, frac[i] / wd, u, v, bx[oldest], Pair ? by[oldest] : 0, mo);
                }
                if (!trusted && !win.fresh()) {  // rebuild the sums and form the bar's rows again
                    win.rebuild(b);
                    again = true;
                    break;
                }
                emit(i, rows ? i + 1 : e, mo);
            }
        }
    }
}

}  // namespace vx::core::rolling
