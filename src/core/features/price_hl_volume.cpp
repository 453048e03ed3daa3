#include "core/features/price_hl_volume.h"

namespace vx::core::features {

void price_hl_volume_market(const BarContext& c, int64_t window, const PriceHlVolumeInputs& in,
                            double* imbalance0, double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    double *pq = c.scratch(0), *cpq = c.scratch(1), *vwap = c.scratch(2), *cvwap = c.scratch(3);
    double *hh = c.scratch(4), *ll = c.scratch(5), *vh = c.scratch(6), *vl = c.scratch(7);
    const double* f = c.factor.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double q = in.bq[i] + in.sq[i];
        pq[i] = in.bpq[i] + in.spq[i];
        const double cq = in.cbq[i] / f[i] + in.csq[i] / f[i];
        cpq[i] = in.cbpq[i] / f[i] + in.cspq[i] / f[i];
        vwap[i] = pq[i] / q;
        cvwap[i] = cpq[i] / cq;
    }
    const rolling::Params p = c.params(window);
    const double* fr = c.frac.data();
    rolling::extreme_ref_column(1, c.grid, p, col(pq), col(cpq), in.high, in.chigh, fr, hh);
    rolling::extreme_ref_column(-1, c.grid, p, col(pq), col(cpq), in.low, in.clow, fr, ll);
    rolling::extreme_ref_column(1, c.grid, p, col(pq), col(cpq), col(vwap), col(cvwap), fr, vh);
    rolling::extreme_ref_column(-1, c.grid, p, col(pq), col(cpq), col(vwap), col(cvwap), fr, vl);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        imbalance0[i] = (hh[i] - ll[i]) / (hh[i] + ll[i]);
        imbalance1[i] = (vh[i] - vl[i]) / (vh[i] + vl[i]);
    }
}

}  // namespace vx::core::features
