/*
 * Computes a rising-against-falling turnover imbalance per symbol. For each block of columns, each
 * bar's summed notional is masked by the bar's direction, for both the stored and the open-bar
 * values. The masked series get rolling means, which are combined as (up - down) / (up + down).
 */
#include "core/features/families.h"

namespace vx::core::features {

void directional_volume(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    const double* f = c.factor.data();
    Scratch up_df(c, kBlock), down_df(c, kBlock), up_cdf(c, kBlock), down_cdf(c, kBlock), up(c, kBlock),
        down(c, kBlock);
    for_blocks(c, [&](Block b) {
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const Col open = in[0].col(j), close = in[1].col(j), bpq = in[2].col(j), spq = in[3].col(j),
                      copen = in[4].col(j), cclose = in[5].col(j), cbpq = in[6].col(j), cspq = in[7].col(j);
            double *ud = up_df.col(k), *dd = down_df.col(k), *uc = up_cdf.col(k), *dc = down_cdf.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const double pq = bpq[i] + spq[i];
                // Open-bar notional is divided by the row's factor before summing. The other
                // notional is used as stored.
                const double cpq = cbpq[i] / f[i] + cspq[i] / f[i];
                const double o = open[i], cl = close[i], co = copen[i], cc = cclose[i];
                // A NaN open or close fails both comparisons, as a flat bar does, so it adds 0 to
                // up and down. The exception is a NaN pq, which stays NaN after the multiply.
                ud[i] = pq * (cl > o ? 1.0 : 0.0);
                dd[i] = pq * (cl < o ? 1.0 : 0.0);
                uc[i] = cpq * (cc > co ? 1.0 : 0.0);
                dc[i] = cpq * (cc < co ? 1.0 : 0.0);
            }
        }
        rolling_mean_table(c, window, up_df.cols(b.width), up_cdf.cols(b.width), up.col(0));
        rolling_mean_table(c, window, down_df.cols(b.width), down_cdf.cols(b.width), down.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *a = up.col(k), *d = down.col(k);
            double* o = imbalance.col(b.j0 + k);
            // Rows where up and down are both zero give NaN.
            for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = (a[i] - d[i]) / (a[i] + d[i]);
        }
    });
}

}  // namespace vx::core::features
