/*
 * Computes each symbol's basis against its reference market. b0 is the price ratio minus one, b1
 * is a rolling mean of the mid close ratio minus one including the open bar, and b2 is their
 * difference.
 */
#include "core/features/book_families.h"

namespace vx::core::features {

void premium(const Context& c, const Table* in, int64_t window, Out basis0, Out basis1, Out basis2) {
    const std::ptrdiff_t n = c.rows();
    double *bar = c.scratch(0), *open = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col price = in[0].col(j), ref_price = in[1].col(j), mclose = in[2].col(j), cmclose = in[3].col(j),
                  ref_mclose = in[4].col(j), ref_cmclose = in[5].col(j);
        double *b0 = basis0.col(j), *b1 = basis1.col(j), *b2 = basis2.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // Example: price 101 against a reference of 100 gives 0.01.
            b0[i] = price[i] / ref_price[i] - 1;
            bar[i] = mclose[i] / ref_mclose[i] - 1;
            open[i] = cmclose[i] / ref_cmclose[i] - 1;
        }
        // The rolling mean is written into b1, so b2 is formed only after it completes.
        rolling_mean(c, window, as_col(bar), as_col(open), b1);
        for (std::ptrdiff_t i = 0; i < n; ++i) b2[i] = b0[i] - b1[i];
    }
}

}  // namespace vx::core::features
