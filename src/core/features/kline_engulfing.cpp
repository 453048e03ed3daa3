#include "core/features/families.h"
#include "core/features/kline_lanes.h"

#include <limits>

namespace vx::core::features {

namespace {

inline double m(bool b) { return b ? 1.0 : 0.0; }

// The eight engulfing sums of one column: last complete bar (up_oc, down_oc,
// up_hl, down_hl), then open bar (cup_oc, cdown_oc, cup_hl, cdown_hl), over
// the kline_step latest bars, each bar's turnover over r_pq. Rows [from, to).
void engulfing_sums(const Context& c, int64_t kline_step, const KlineInputs& in, const double* pq, const double* r_pq,
                    double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t step = c.grid.merge_step;
    for (std::ptrdiff_t r = from; r < to; ++r) {
        // A row whose oldest pass lies before the table has a missing turnover
        // share in every sum, whatever the other passes add: no need to walk
        // them, so a kline_step longer than the table costs one row's work.
        if (kline_step - 1 > r / static_cast<std::ptrdiff_t>(step)) {
            for (int j = 0; j < 8; ++j) sums[j][r] = nan;
            continue;
        }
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

// All rows: several at a time where every bar of the look-back lies in the
// table.
void column_sums(const Context& c, int64_t kline_step, const KlineInputs& in, const double* pq, const double* r_pq,
                 double* const* sums) {
    const std::ptrdiff_t n = c.rows();
    const auto step = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    // first row whose oldest look-back bar is row 0 or later
    const std::ptrdiff_t first = kline_step <= 1                   ? 0
                                 : kline_step - 1 > (n - 1) / step ? n
                                                                   : static_cast<std::ptrdiff_t>(kline_step - 1) * step;
    engulfing_sums(c, kline_step, in, pq, r_pq, sums, 0, first);
    std::ptrdiff_t last = first;
    if (!kline_sums_avx2(c.grid.merge_step, kline_step, in, pq, r_pq, sums, first, n, &last)) {
        last = first + (n - first) / 2 * 2;
        kline_sums_lanes<2>(c.grid.merge_step, kline_step, in, pq, r_pq, sums, first, last);
    }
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
            column_sums(c, kline_step, columns_at<KlineInputs, 10>(in, b.j0 + k), pq.col(k), r, s);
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
