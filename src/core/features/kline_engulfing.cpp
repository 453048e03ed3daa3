#include "core/features/families.h"

#include "core/rolling/lanes.h"

#include <limits>

namespace vx::core::features {

namespace {

struct Inputs {
    Col open, high, low, close, bpq, spq, copen, cclose, cbpq, cspq;
};

inline double m(bool b) { return b ? 1.0 : 0.0; }

// The eight engulfing sums of one column: last complete bar (up_oc, down_oc,
// up_hl, down_hl), then open bar (cup_oc, cdown_oc, cup_hl, cdown_hl), over
// the kline_step latest bars, each bar's turnover over r_pq. Rows [from, to).
void engulfing_sums(const Context& c, int64_t kline_step, const Inputs& in, const double* pq, const double* r_pq,
                    double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t step = c.grid.merge_step;
    for (std::ptrdiff_t r = from; r < to; ++r) {
        const double o = in.open[r], cl = in.close[r], co = in.copen[r], cc = in.cclose[r];
        const double up = m(cl > o), down = m(cl < o), cup = m(cc > co), cdown = m(cc < co);
        double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t k = 0; k < kline_step; ++k) {
            const std::ptrdiff_t h = r - static_cast<std::ptrdiff_t>(k * step);
            double ratio, ho, hc, hh, hl;
            if (h >= 0) {
                ratio = pq[h] / r_pq[r];
                ho = in.open[h], hc = in.close[h], hh = in.high[h], hl = in.low[h];
            } else {
                ratio = nan / r_pq[r];
                ho = hc = hh = hl = nan;
            }
            s[0] = s[0] + ratio * up * m(o < ho) * m(o < hc) * m(cl > ho) * m(cl > hc);
            s[1] = s[1] + ratio * down * m(o > ho) * m(o > hc) * m(cl < ho) * m(cl < hc);
            s[2] = s[2] + ratio * up * m(o < hl) * m(cl > hh);
            s[3] = s[3] + ratio * down * m(o > hh) * m(cl < hl);
            s[4] = s[4] + ratio * cup * m(co < ho) * m(co < hc) * m(cc > ho) * m(cc > hc);
            s[5] = s[5] + ratio * cdown * m(co > ho) * m(co > hc) * m(cc < ho) * m(cc < hc);
            s[6] = s[6] + ratio * cup * m(co < hl) * m(cc > hh);
            s[7] = s[7] + ratio * cdown * m(co > hh) * m(cc < hl);
        }
        for (int j = 0; j < 8; ++j) sums[j][r] = s[j];
    }
}

// The same sums four rows at a time, for rows whose kline_step bars all lie
// in the table: the same operations in the same order on every lane.
void engulfing_sums4(const Context& c, int64_t kline_step, const Inputs& in, const double* pq, const double* r_pq,
                     double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to) {
    using L = rl::Lanes<4>;
    using V = L::V;
    auto load = [](Col x, std::ptrdiff_t i) {
        if (x.stride == 1) {
            V v;
            __builtin_memcpy(&v, x.p + i, sizeof v);
            return v;
        }
        return V{x[i], x[i + 1], x[i + 2], x[i + 3]};
    };
    const auto step = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    for (std::ptrdiff_t r = from; r + 4 <= to; r += 4) {
        const V o = load(in.open, r), cl = load(in.close, r), co = load(in.copen, r), cc = load(in.cclose, r);
        const V up = L::ones(cl > o), down = L::ones(cl < o), cup = L::ones(cc > co), cdown = L::ones(cc < co);
        const V rp = load(as_col(r_pq), r);
        V s[8] = {};
        for (int64_t k = 0; k < kline_step; ++k) {
            const std::ptrdiff_t h = r - static_cast<std::ptrdiff_t>(k) * step;
            const V ratio = load(as_col(pq), h) / rp;
            const V ho = load(in.open, h), hc = load(in.close, h), hh = load(in.high, h), hl = load(in.low, h);
            s[0] = s[0] + ratio * up * L::ones(o < ho) * L::ones(o < hc) * L::ones(cl > ho) * L::ones(cl > hc);
            s[1] = s[1] + ratio * down * L::ones(o > ho) * L::ones(o > hc) * L::ones(cl < ho) * L::ones(cl < hc);
            s[2] = s[2] + ratio * up * L::ones(o < hl) * L::ones(cl > hh);
            s[3] = s[3] + ratio * down * L::ones(o > hh) * L::ones(cl < hl);
            s[4] = s[4] + ratio * cup * L::ones(co < ho) * L::ones(co < hc) * L::ones(cc > ho) * L::ones(cc > hc);
            s[5] = s[5] + ratio * cdown * L::ones(co > ho) * L::ones(co > hc) * L::ones(cc < ho) * L::ones(cc < hc);
            s[6] = s[6] + ratio * cup * L::ones(co < hl) * L::ones(cc > hh);
            s[7] = s[7] + ratio * cdown * L::ones(co > hh) * L::ones(cc < hl);
        }
        for (int j = 0; j < 8; ++j) __builtin_memcpy(sums[j] + r, &s[j], sizeof(V));
    }
}

// All rows: four at a time where every bar of the look-back lies in the table.
void column_sums(const Context& c, int64_t kline_step, const Inputs& in, const double* pq, const double* r_pq,
                 double* const* sums) {
    const std::ptrdiff_t n = c.rows();
    const auto step = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    // first row whose oldest look-back bar is row 0 or later
    const std::ptrdiff_t first = kline_step <= 1                   ? 0
                                 : kline_step - 1 > (n - 1) / step ? n
                                                                   : static_cast<std::ptrdiff_t>(kline_step - 1) * step;
    const std::ptrdiff_t last = first + (n - first) / 4 * 4;
    engulfing_sums(c, kline_step, in, pq, r_pq, sums, 0, first);
    engulfing_sums4(c, kline_step, in, pq, r_pq, sums, first, last);
    engulfing_sums(c, kline_step, in, pq, r_pq, sums, last, n);
}

}  // namespace

void kline_engulfing(const Context& c, const Table* in, int64_t kline_step, int64_t signal_step, Out oc_imbalance,
                     Out hl_imbalance) {
    const std::ptrdiff_t n = c.rows();
    const double* f = c.factor.data();
    const double ks = static_cast<double>(kline_step);
    Scratch pq(c, kBlock), cpq(c, kBlock), r_pq(c, kBlock), r_up(c, kBlock), r_down(c, kBlock);
    std::vector<Scratch> sums;
    for (int k = 0; k < 8; ++k) sums.emplace_back(c, kBlock);
    for_blocks(c, [&](Block b) {
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const Col bpq = in[4].col(b.j0 + k), spq = in[5].col(b.j0 + k), cbpq = in[8].col(b.j0 + k),
                      cspq = in[9].col(b.j0 + k);
            double *x = pq.col(k), *cx = cpq.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                x[i] = bpq[i] + spq[i];
                cx[i] = cbpq[i] / f[i] + cspq[i] / f[i];
            }
        }
        rolling_table(c, rl::Stat::mean, kline_step, pq.cols(b.width), cpq.cols(b.width), r_pq.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            double* r = r_pq.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) r[i] = r[i] * ks;
            double* s[8];
            for (int q = 0; q < 8; ++q) s[q] = sums[q].col(k);
            column_sums(c, kline_step, columns_at<Inputs, 10>(in, b.j0 + k), pq.col(k), r, s);
        }
        // rising minus falling, smoothed: sums 0 - 1 (open-bar 4 - 5) and 2 - 3 (6 - 7)
        const Out outs[2] = {oc_imbalance, hl_imbalance};
        for (int o = 0; o < 2; ++o) {
            rolling_table(c, rl::Stat::mean, signal_step, sums[2 * o].cols(b.width), sums[2 * o + 4].cols(b.width),
                          r_up.col(0));
            rolling_table(c, rl::Stat::mean, signal_step, sums[2 * o + 1].cols(b.width),
                          sums[2 * o + 5].cols(b.width), r_down.col(0));
            for (std::ptrdiff_t k = 0; k < b.width; ++k) {
                const double *u = r_up.col(k), *d = r_down.col(k);
                double* out = outs[o].col(b.j0 + k);
                for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = u[i] - d[i];
            }
        }
    });
}

}  // namespace vx::core::features
