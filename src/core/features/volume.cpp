#include "core/features/families.h"

namespace vx::core::features {

void volume(const Context& c, const Table* in, int64_t window, Out imbalance, Out total) {
    const std::ptrdiff_t n = c.rows();
    Scratch rescaled(c), r_bpq(c), r_spq(c);
    rolling_mean_of_sum(c, window, in[0], in[2], rescaled, r_bpq.col(0));
    rolling_mean_of_sum(c, window, in[1], in[3], rescaled, r_spq.col(0));
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const double *b = r_bpq.col(j), *s = r_spq.col(j);
        double *im = imbalance.col(j), *t = total.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            im[i] = (b[i] - s[i]) / (b[i] + s[i]);
            t[i] = b[i] + s[i];
        }
    }
}

}  // namespace vx::core::features
