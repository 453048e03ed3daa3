#include "core/features/price_hl_volume.h"

namespace vx::core::features {

void price_hl_volume_market(const BarContext& c, int64_t window, const PriceHlVolumeInputs& in,
                            double* imbalance0, double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    const auto un = static_cast<std::size_t>(n);
    std::vector<double> pq(un), cpq(un), vwap(un), cvwap(un), hh(un), ll(un), vh(un), vl(un);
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
    rolling::extreme_ref_column(1, c.grid, p, col(pq.data()), col(cpq.data()), in.high, in.chigh, fr, hh.data());
    rolling::extreme_ref_column(-1, c.grid, p, col(pq.data()), col(cpq.data()), in.low, in.clow, fr, ll.data());
    rolling::extreme_ref_column(1, c.grid, p, col(pq.data()), col(cpq.data()), col(vwap.data()), col(cvwap.data()),
                                fr, vh.data());
    rolling::extreme_ref_column(-1, c.grid, p, col(pq.data()), col(cpq.data()), col(vwap.data()),
                                col(cvwap.data()), fr, vl.data());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        imbalance0[i] = (hh[i] - ll[i]) / (hh[i] + ll[i]);
        imbalance1[i] = (vh[i] - vl[i]) / (vh[i] + vl[i]);
    }
}

}  // namespace vx::core::features
