#include "core/features/families.h"

#include <limits>

namespace vx::core::features {

namespace {

struct Inputs {
    Col open, high, low, close, bpq, spq, copen, cclose, cbpq, cspq;
};

inline double m(bool b) { return b ? 1.0 : 0.0; }

void column(const Context& c, int64_t kline_step, int64_t signal_step, const Inputs& in, double* oc_imbalance,
            double* hl_imbalance) {
    const std::ptrdiff_t n = c.rows();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* f = c.factor.data();

    double *pq = c.scratch(0), *cpq = c.scratch(1), *r_pq = c.scratch(2);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        pq[i] = in.bpq[i] + in.spq[i];
        cpq[i] = in.cbpq[i] / f[i] + in.cspq[i] / f[i];
    }
    rolling_mean(c, kline_step, as_col(pq), as_col(cpq), r_pq);
    const double ks = static_cast<double>(kline_step);
    for (std::ptrdiff_t i = 0; i < n; ++i) r_pq[i] = r_pq[i] * ks;

    // The eight sums: last complete bar (up_oc, down_oc, up_hl, down_hl), then
    // open bar (cup_oc, cdown_oc, cup_hl, cdown_hl).
    double* sums[8];
    for (std::size_t k = 0; k < 8; ++k) sums[k] = c.scratch(3 + k);
    const int64_t step = c.grid.merge_step;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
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

    double *r_up = c.scratch(11), *r_down = c.scratch(12);
    rolling_mean(c, signal_step, as_col(sums[0]), as_col(sums[4]), r_up);
    rolling_mean(c, signal_step, as_col(sums[1]), as_col(sums[5]), r_down);
    for (std::ptrdiff_t i = 0; i < n; ++i) oc_imbalance[i] = r_up[i] - r_down[i];
    rolling_mean(c, signal_step, as_col(sums[2]), as_col(sums[6]), r_up);
    rolling_mean(c, signal_step, as_col(sums[3]), as_col(sums[7]), r_down);
    for (std::ptrdiff_t i = 0; i < n; ++i) hl_imbalance[i] = r_up[i] - r_down[i];
}

}  // namespace

void kline_engulfing(const Context& c, const Table* in, int64_t kline_step, int64_t signal_step, Out oc_imbalance,
                     Out hl_imbalance) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        column(c, kline_step, signal_step, columns_at<Inputs, 10>(in, j), oc_imbalance.col(j), hl_imbalance.col(j));
}

}  // namespace vx::core::features
