/*
 * Per block, rolling_mean_of_sum averages tables 0 and 2 into r_bpq and tables 1 and 3 into r_spq
 * over window, sharing one rescaled scratch. Their normalised difference lies in [-1, 1] for
 * non-negative sums: 3 and 1 give 0.5. A zero total gives NaN.
 */
#include "core/features/families.h"

namespace vx::core::features {

void volume(const Context& c, const Table* in, int64_t window, Out imbalance, Out total) {
    const std::ptrdiff_t n = c.rows();
    Scratch rescaled(c, kBlock), r_bpq(c, kBlock), r_spq(c, kBlock);
    for_blocks(c, [&](Block b) {
        rolling_mean_of_sum(c, window, in[0], in[2], b, rescaled, r_bpq.col(0));
        rolling_mean_of_sum(c, window, in[1], in[3], b, rescaled, r_spq.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *bq = r_bpq.col(k), *s = r_spq.col(k);
            double *im = imbalance.col(b.j0 + k), *t = total.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                im[i] = (bq[i] - s[i]) / (bq[i] + s[i]);
                t[i] = bq[i] + s[i];
            }
        }
    });
}

}  // namespace vx::core::features
