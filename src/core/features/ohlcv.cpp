#include "core/features/families.h"

namespace vx::core::features {

namespace {

// Window means of the traded quantity and notional, open bar at full-bar
// rate, one column at a time; with the open-bar fractions and window
// settings the other statistics of the call share.
struct VolumeWindows {
    const Context& f;
    const std::vector<double>& frac;
    const std::vector<double>& divisor;
    const rl::Params p;
    Table bq, sq, bpq, spq, cbq, csq, cbpq, cspq;
    std::vector<double> a, ca, r_q, r_pq;

    VolumeWindows(const Context& f, int64_t signal_step, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                  Table csq, Table cbpq, Table cspq)
        : f(f), frac(f.frac), divisor(f.factor), p(f.params(signal_step)),
          bq(bq), sq(sq), bpq(bpq), spq(spq), cbq(cbq), csq(csq), cbpq(cbpq), cspq(cspq), a(f.grid.n),
          ca(f.grid.n), r_q(f.grid.n), r_pq(f.grid.n) {}

    // Fills r_q and r_pq for column j.
    void column(std::ptrdiff_t j) {
        const std::ptrdiff_t n = f.grid.n;
        const rl::Col b = bq.col(j), s = sq.col(j), cb = cbq.col(j), cs = csq.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            a[i] = b[i] + s[i];
            ca[i] = cb[i] / divisor[i] + cs[i] / divisor[i];
        }
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(a), as_col(ca), frac.data(), r_q.data());
        const rl::Col bp = bpq.col(j), sp = spq.col(j), cbp = cbpq.col(j), csp = cspq.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            a[i] = bp[i] + sp[i];
            ca[i] = cbp[i] / divisor[i] + csp[i] / divisor[i];
        }
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(a), as_col(ca), frac.data(), r_pq.data());
    }
};

}  // namespace

void ohlcv_trade(const Context& f, Table price, Table open, Table high, Table low, Table bq, Table sq, Table bpq,
                 Table spq, Table copen, Table chigh, Table clow, Table cbq, Table csq, Table cbpq, Table cspq,
                 int64_t signal_step, Out norm_open, Out norm_high, Out norm_low, Out norm_vwap) {
    const std::ptrdiff_t n = f.grid.n;
    VolumeWindows w(f, signal_step, bq, sq, bpq, spq, cbq, csq, cbpq, cspq);
    const double* frac = w.frac.data();
    const double *r_q = w.r_q.data(), *r_pq = w.r_pq.data();
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col pr = price.col(j);
        double *oo = norm_open.col(j), *oh = norm_high.col(j), *ol = norm_low.col(j), *ov = norm_vwap.col(j);
        rl::basic_column(rl::Stat::mean, f.grid, w.p, open.col(j), copen.col(j), frac, oo);
        rl::basic_column(rl::Stat::max, f.grid, w.p, high.col(j), chigh.col(j), frac, oh);
        rl::basic_column(rl::Stat::min, f.grid, w.p, low.col(j), clow.col(j), frac, ol);
        w.column(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double px = pr[i];
            oo[i] = std::log(oo[i] / px);
            oh[i] = std::log(oh[i] / px);
            ol[i] = std::log(ol[i] / px);
            ov[i] = std::log(r_pq[i] / r_q[i] / px);
        }
    }
}

void ohlcv_reference(const Context& f, Table ref_price, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                     Table csq, Table cbpq, Table cspq, int64_t signal_step, Out ref_norm_vwap) {
    const std::ptrdiff_t n = f.grid.n;
    VolumeWindows w(f, signal_step, bq, sq, bpq, spq, cbq, csq, cbpq, cspq);
    const double *r_q = w.r_q.data(), *r_pq = w.r_pq.data();
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        w.column(j);
        const rl::Col pr = ref_price.col(j);
        double* ov = ref_norm_vwap.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) ov[i] = std::log(r_pq[i] / r_q[i] / pr[i]);
    }
}

}  // namespace vx::core::features
