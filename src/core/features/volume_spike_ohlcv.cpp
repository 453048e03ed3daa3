/*
 * For each symbol, finds the row holding the window's maximum turnover (pq with open-bar sums
 * rescaled). It reports ln of that bar's open, high, low, close and vwap over the current price;
 * the reference variant reports only vwap. All calls share the context's scratch columns 0 to 6
 * and its row scratch, so symbols are processed one after another, and norm_vwap_of's columns 5
 * and 6 must stay distinct from the 0 to 4 its callers hold.
 */
#include "core/features/families.h"

#include <cmath>

namespace vx::core::features {

namespace {

// 17 fields here and 9 in RefInputs, matching the counts given to columns_at.
struct Inputs {
    Col price, open, high, low, close, bq, sq, bpq, spq, copen, chigh, clow, cclose, cbq, csq, cbpq, cspq;
};

struct RefInputs {
    Col price, bq, sq, bpq, spq, cbq, csq, cbpq, cspq;
};

// q, pq, cq, cpq of one market, the open-bar sums rescaled.
void sums(const Context& c, Col bq, Col sq, Col bpq, Col spq, Col cbq, Col csq, Col cbpq, Col cspq, double* q,
          double* pq, double* cq, double* cpq) {
    const double* f = c.factor.data();
    for (std::ptrdiff_t i = 0; i < c.rows(); ++i) {
        q[i] = bq[i] + sq[i];
        pq[i] = bpq[i] + spq[i];
        // Scales open-bar sums up to a full bar: factor 0.5 turns cbq 10 into 20.
        cq[i] = cbq[i] / f[i] + csq[i] / f[i];
        cpq[i] = cbpq[i] / f[i] + cspq[i] / f[i];
    }
}

// ln((vs_pq / vs_q) / price) with both read on the located rows.
void norm_vwap_of(const Context& c, const int64_t* rows, const double* q, const double* pq, const double* cq,
                  const double* cpq, Col price, double* out) {
    const std::ptrdiff_t n = c.rows();
    double *vs_q = c.scratch(5), *vs_pq = c.scratch(6);
    gather_located(c, rows, as_col(q), as_col(cq), vs_q);
    gather_located(c, rows, as_col(pq), as_col(cpq), vs_pq);
    // vwap is pq / q at the located row; a located bar with zero quantity gives NaN or infinity.
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = std::log(vs_pq[i] / vs_q[i] / price[i]);
}

void column(const Context& c, int64_t window, const Inputs& in, double* norm_open, double* norm_high,
            double* norm_low, double* norm_close, double* norm_vwap) {
    const std::ptrdiff_t n = c.rows();
    double *q = c.scratch(0), *pq = c.scratch(1), *cq = c.scratch(2), *cpq = c.scratch(3), *vs = c.scratch(4);
    int64_t* rows = c.rows_scratch();
    sums(c, in.bq, in.sq, in.bpq, in.spq, in.cbq, in.csq, in.cbpq, in.cspq, q, pq, cq, cpq);
    // Sign 1 locates the maximum turnover; the same rows serve all five outputs.
    extreme_rows(c, window, 1, as_col(pq), as_col(cpq), rows);
    const Col pairs[4][2] = {{in.open, in.copen}, {in.high, in.chigh}, {in.low, in.clow}, {in.close, in.cclose}};
    double* outs[4] = {norm_open, norm_high, norm_low, norm_close};
    for (int k = 0; k < 4; ++k) {
        gather_located(c, rows, pairs[k][0], pairs[k][1], vs);
        // Row scratch is overwritten by the next symbol, so each column's values are taken before
        // returning.
        for (std::ptrdiff_t i = 0; i < n; ++i) outs[k][i] = std::log(vs[i] / in.price[i]);
    }
    norm_vwap_of(c, rows, q, pq, cq, cpq, in.price, norm_vwap);
}

void ref_column(const Context& c, int64_t window, const RefInputs& in, double* norm_vwap) {
    double *q = c.scratch(0), *pq = c.scratch(1), *cq = c.scratch(2), *cpq = c.scratch(3);
    int64_t* rows = c.rows_scratch();
    sums(c, in.bq, in.sq, in.bpq, in.spq, in.cbq, in.csq, in.cbpq, in.cspq, q, pq, cq, cpq);
    extreme_rows(c, window, 1, as_col(pq), as_col(cpq), rows);
    norm_vwap_of(c, rows, q, pq, cq, cpq, in.price, norm_vwap);
}

}  // namespace

void volume_spike_ohlcv(const Context& c, const Table* in, int64_t window, Out norm_open, Out norm_high,
                        Out norm_low, Out norm_close, Out norm_vwap) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        column(c, window, columns_at<Inputs, 17>(in, j), norm_open.col(j), norm_high.col(j), norm_low.col(j),
               norm_close.col(j), norm_vwap.col(j));
}

void volume_spike_ohlcv_reference(const Context& c, const Table* in, int64_t window, Out norm_vwap) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        ref_column(c, window, columns_at<RefInputs, 9>(in, j), norm_vwap.col(j));
}

}  // namespace vx::core::features
