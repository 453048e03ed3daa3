/*
 * Computes two buy/sell imbalances per symbol, one from trade counts and one from notional per
 * trade. Each block of columns first gets four rolling means in scratch, one column per symbol.
 * These are then combined row by row into the caller's outputs.
 */
#include "core/features/families.h"

namespace vx::core::features {

void count_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1) {
    const std::ptrdiff_t n = c.rows();
    Scratch rescaled(c, kBlock), r_bc(c, kBlock), r_sc(c, kBlock), r_bpq(c, kBlock), r_spq(c, kBlock);
    for_blocks(c, [&](Block b) {
        // in[0..3] pair with in[4..7] in turn. Column k of each r_* table holds symbol b.j0 + k.
        rolling_mean_of_sum(c, window, in[0], in[4], b, rescaled, r_bc.col(0));
        rolling_mean_of_sum(c, window, in[1], in[5], b, rescaled, r_sc.col(0));
        rolling_mean_of_sum(c, window, in[2], in[6], b, rescaled, r_bpq.col(0));
        rolling_mean_of_sum(c, window, in[3], in[7], b, rescaled, r_spq.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *bc = r_bc.col(k), *sc = r_sc.col(k), *bpq = r_bpq.col(k), *spq = r_spq.col(k);
            double *o0 = imbalance0.col(b.j0 + k), *o1 = imbalance1.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // Nothing guards the denominators, so a zero count gives inf or NaN. Example: bc
                // 3, sc 1 gives 0.5; bpq 30, spq 20 give 10 and 20 per trade, so imbalance1 is
                // -1/3.
                o0[i] = (bc[i] - sc[i]) / (bc[i] + sc[i]);
                const double bq = bpq[i] / bc[i], s = spq[i] / sc[i];
                o1[i] = (bq - s) / (bq + s);
            }
        }
    });
}

}  // namespace vx::core::features
