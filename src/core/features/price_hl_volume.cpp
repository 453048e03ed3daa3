/*
 * For each symbol, builds turnover and vwap for each bar and for the open bar. extreme_ref_column
 * then returns the turnover tied to the window's extremes of high, low and vwap. Each pair becomes
 * a normalized imbalance.
 */
#include "core/features/families.h"

namespace vx::core::features {

namespace {

// Field order must match the twelve tables passed to price_hl_volume, since columns_at fills the
// fields from them in that order.
struct Inputs {
    Col high, low, bq, sq, bpq, spq, chigh, clow, cbq, csq, cbpq, cspq;
};

void column(const Context& c, int64_t window, const Inputs& in, double* imbalance0, double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    double *pq = c.scratch(0), *cpq = c.scratch(1), *vwap = c.scratch(2), *cvwap = c.scratch(3);
    double *hh = c.scratch(4), *ll = c.scratch(5), *vh = c.scratch(6), *vl = c.scratch(7);
    const double* f = c.factor.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double q = in.bq[i] + in.sq[i];
        pq[i] = in.bpq[i] + in.spq[i];
        // Open-bar sums are divided by the row's running-sum divisor to put them at a full-bar
        // rate before the vwap is taken.
        const double cq = in.cbq[i] / f[i] + in.csq[i] / f[i];
        cpq[i] = in.cbpq[i] / f[i] + in.cspq[i] / f[i];
        vwap[i] = pq[i] / q;
        cvwap[i] = cpq[i] / cq;
    }
    const rl::Params p = c.params(window);
    const double* fr = c.frac.data();
    // The first argument picks the extreme, 1 for the highest and -1 for the lowest. pq and cpq
    // are the values read where that extreme occurs.
    rl::extreme_ref_column(1, c.grid, p, as_col(pq), as_col(cpq), in.high, in.chigh, fr, hh);
    rl::extreme_ref_column(-1, c.grid, p, as_col(pq), as_col(cpq), in.low, in.clow, fr, ll);
    rl::extreme_ref_column(1, c.grid, p, as_col(pq), as_col(cpq), as_col(vwap), as_col(cvwap), fr, vh);
    rl::extreme_ref_column(-1, c.grid, p, as_col(pq), as_col(cpq), as_col(vwap), as_col(cvwap), fr, vl);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // Example: 300 at the high and 100 at the low give 0.5; two zeros give a NaN.
        imbalance0[i] = (hh[i] - ll[i]) / (hh[i] + ll[i]);
        imbalance1[i] = (vh[i] - vl[i]) / (vh[i] + vl[i]);
    }
}

}  // namespace

void price_hl_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        column(c, window, columns_at<Inputs, 12>(in, j), imbalance0.col(j), imbalance1.col(j));
}

}  // namespace vx::core::features
