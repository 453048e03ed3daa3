#include "core/features/families.h"

namespace vx::core::features {

namespace {

struct Inputs {
    Col bc, sc, bpq, spq, cbc, csc, cbpq, cspq;
};

void column(const Context& c, int64_t window, const Inputs& in, double* imbalance0, double* imbalance1) {
    const std::ptrdiff_t n = c.rows();
    double *adj = c.scratch(0), *r_bc = c.scratch(1), *r_sc = c.scratch(2), *r_bpq = c.scratch(3),
           *r_spq = c.scratch(4);
    rescale(c, in.cbc, adj);
    rolling_mean(c, window, in.bc, as_col(adj), r_bc);
    rescale(c, in.csc, adj);
    rolling_mean(c, window, in.sc, as_col(adj), r_sc);
    rescale(c, in.cbpq, adj);
    rolling_mean(c, window, in.bpq, as_col(adj), r_bpq);
    rescale(c, in.cspq, adj);
    rolling_mean(c, window, in.spq, as_col(adj), r_spq);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        imbalance0[i] = (r_bc[i] - r_sc[i]) / (r_bc[i] + r_sc[i]);
        const double b = r_bpq[i] / r_bc[i], s = r_spq[i] / r_sc[i];
        imbalance1[i] = (b - s) / (b + s);
    }
}

}  // namespace

void count_volume(const Context& c, const Table* in, int64_t window, Out imbalance0, Out imbalance1) {
    for (std::ptrdiff_t j = 0; j < c.cols; ++j)
        column(c, window, columns_at<Inputs, 8>(in, j), imbalance0.col(j), imbalance1.col(j));
}

}  // namespace vx::core::features
