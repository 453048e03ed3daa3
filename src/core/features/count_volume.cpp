#include "core/features/families.h"

namespace vx::core::features {

void count_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1) {
    const std::ptrdiff_t n = c.rows();
    Scratch rescaled(c), r_bc(c), r_sc(c), r_bpq(c), r_spq(c);
    rolling_mean_of_sum(c, window, in[0], in[4], rescaled, r_bc.col(0));
    rolling_mean_of_sum(c, window, in[1], in[5], rescaled, r_sc.col(0));
    rolling_mean_of_sum(c, window, in[2], in[6], rescaled, r_bpq.col(0));
    rolling_mean_of_sum(c, window, in[3], in[7], rescaled, r_spq.col(0));
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const double *bc = r_bc.col(j), *sc = r_sc.col(j), *bpq = r_bpq.col(j), *spq = r_spq.col(j);
        double *o0 = imbalance0.col(j), *o1 = imbalance1.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            o0[i] = (bc[i] - sc[i]) / (bc[i] + sc[i]);
            const double b = bpq[i] / bc[i], s = spq[i] / sc[i];
            o1[i] = (b - s) / (b + s);
        }
    }
}

}  // namespace vx::core::features
