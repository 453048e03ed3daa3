#include "core/features/families.h"

namespace vx::core::features {

namespace {

struct Inputs {
    Col bpq, spq, cbpq, cspq;
};

void column(const Context& c, int64_t window, const Inputs& in, double* imbalance, double* total) {
    const std::ptrdiff_t n = c.rows();
    double *adjusted = c.scratch(0), *r_bpq = c.scratch(1), *r_spq = c.scratch(2);
    rescale(c, in.cbpq, adjusted);
    rolling_mean(c, window, in.bpq, as_col(adjusted), r_bpq);
    rescale(c, in.cspq, adjusted);
    rolling_mean(c, window, in.spq, as_col(adjusted), r_spq);
    for (std::ptrdiff_t i = 0; i < n; ++i) imbalance[i] = (r_bpq[i] - r_spq[i]) / (r_bpq[i] + r_spq[i]);
    for (std::ptrdiff_t i = 0; i < n; ++i) total[i] = r_bpq[i] + r_spq[i];
}

}  // namespace

void volume(const Context& c, const Table* in, int64_t window, Out imbalance, Out total) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        column(c, window, columns_at<Inputs, 4>(in, j), imbalance.col(j), total.col(j));
}

}  // namespace vx::core::features
