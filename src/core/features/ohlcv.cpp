/*
 * Builds the trade-market and reference-market OHLCV features for each block of symbols.
 * VolumeWindows takes rolling means of traded quantity and notional, with the open bar rescaled by
 * the running-sum divisors. Mean notional over mean quantity gives a window vwap. ohlcv_trade also
 * takes the rolling mean open, max high and min low. Both functions return the log of each value
 * over the price.
 */
#include "core/features/families.h"

namespace vx::core::features {

namespace {

// Window means of the traded quantity and notional, open bar at full-bar
// rate, for a block of columns: r_q and r_pq column k for column j0 + k.
struct VolumeWindows {
    const Context& f;
    int64_t signal_step;
    Table bq, sq, bpq, spq, cbq, csq, cbpq, cspq;
    // a and ca hold the summed sides of the current block; r_q and r_pq keep the quantity and
    // notional means until the caller reads them.
    Scratch a, ca, r_q, r_pq;

    VolumeWindows(const Context& f, int64_t signal_step, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                  Table csq, Table cbpq, Table cspq)
        : f(f), signal_step(signal_step), bq(bq), sq(sq), bpq(bpq), spq(spq), cbq(cbq), csq(csq), cbpq(cbpq),
          cspq(cspq), a(f, kBlock), ca(f, kBlock), r_q(f, kBlock), r_pq(f, kBlock) {}

    // The mean of both sides' sum into `out`.
    void mean_of_sides(Block b, Table buy, Table sell, Table cbuy, Table csell, Scratch& out) {
        const std::ptrdiff_t n = f.grid.n;
        const double* divisor = f.factor.data();
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const rl::Col x = buy.col(j), y = sell.col(j), cx = cbuy.col(j), cy = csell.col(j);
            double *s = a.col(k), *cs = ca.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                s[i] = x[i] + y[i];
                // Each open-bar side is divided by the row's divisor, the elapsed share of its
                // bar, to scale a partial running sum to a full-bar rate. Halfway through a bar
                // the divisor is 0.5, so the sum doubles.
                cs[i] = cx[i] / divisor[i] + cy[i] / divisor[i];
            }
        }
        rolling_table(f, rl::Stat::mean, signal_step, a.cols(b.width), ca.cols(b.width), out.col(0));
    }
    void block(Block b) {
        // Both calls refill a and ca, so the quantity means must already sit in r_q before the
        // notional pass reuses that scratch.
        mean_of_sides(b, bq, sq, cbq, csq, r_q);
        mean_of_sides(b, bpq, spq, cbpq, cspq, r_pq);
    }
};

}  // namespace

void ohlcv_trade(const Context& f, Table price, Table open, Table high, Table low, Table bq, Table sq, Table bpq,
                 Table spq, Table copen, Table chigh, Table clow, Table cbq, Table csq, Table cbpq, Table cspq,
                 int64_t signal_step, Out norm_open, Out norm_high, Out norm_low, Out norm_vwap) {
    const std::ptrdiff_t n = f.grid.n;
    VolumeWindows w(f, signal_step, bq, sq, bpq, spq, cbq, csq, cbpq, cspq);
    for_blocks(f, [&](Block b) {
        // The rolling statistics write the block's columns straight into the outputs, which the
        // loop below then turns into logs in place.
        rolling_table(f, rl::Stat::mean, signal_step, columns_of(open, b), columns_of(copen, b), norm_open.col(b.j0));
        rolling_table(f, rl::Stat::max, signal_step, columns_of(high, b), columns_of(chigh, b), norm_high.col(b.j0));
        rolling_table(f, rl::Stat::min, signal_step, columns_of(low, b), columns_of(clow, b), norm_low.col(b.j0));
        w.block(b);
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const rl::Col pr = price.col(j);
            const double *r_q = w.r_q.col(k), *r_pq = w.r_pq.col(k);
            double *oo = norm_open.col(j), *oh = norm_high.col(j), *ol = norm_low.col(j), *ov = norm_vwap.col(j);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double px = pr[i];
                oo[i] = std::log(oo[i] / px);
                oh[i] = std::log(oh[i] / px);
                ol[i] = std::log(ol[i] / px);
                // Mean notional over mean quantity is the window vwap. Example: r_pq 2000, r_q 20
                // and price 99 give log(100 / 99), about 0.01.
                ov[i] = std::log(r_pq[i] / r_q[i] / px);
            }
        }
    });
}

void ohlcv_reference(const Context& f, Table ref_price, Table bq, Table sq, Table bpq, Table spq, Table cbq,
                     Table csq, Table cbpq, Table cspq, int64_t signal_step, Out ref_norm_vwap) {
    const std::ptrdiff_t n = f.grid.n;
    VolumeWindows w(f, signal_step, bq, sq, bpq, spq, cbq, csq, cbpq, cspq);
    for_blocks(f, [&](Block b) {
        // Only the volume windows are needed here; the output is the log of the reference vwap
        // over the reference price.
        w.block(b);
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const rl::Col pr = ref_price.col(b.j0 + k);
            const double *r_q = w.r_q.col(k), *r_pq = w.r_pq.col(k);
            double* ov = ref_norm_vwap.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) ov[i] = std::log(r_pq[i] / r_q[i] / pr[i]);
        }
    });
}

}  // namespace vx::core::features
