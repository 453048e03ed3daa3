#include "core/features/families.h"

namespace vx::core::features {

void directional_volume(const Context& c, const Table* in, int64_t window, Out imbalance) {
    const std::ptrdiff_t n = c.rows();
    const double* f = c.factor.data();
    Scratch up_df(c), down_df(c), up_cdf(c), down_cdf(c), up(c), down(c);
    std::vector<Col> u(static_cast<std::size_t>(c.cols)), cu(u.size()), d(u.size()), cd(u.size());
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col open = in[0].col(j), close = in[1].col(j), bpq = in[2].col(j), spq = in[3].col(j),
                  copen = in[4].col(j), cclose = in[5].col(j), cbpq = in[6].col(j), cspq = in[7].col(j);
        double *ud = up_df.col(j), *dd = down_df.col(j), *uc = up_cdf.col(j), *dc = down_cdf.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double pq = bpq[i] + spq[i];
            const double cpq = cbpq[i] / f[i] + cspq[i] / f[i];
            const double o = open[i], cl = close[i], co = copen[i], cc = cclose[i];
            ud[i] = pq * (cl > o ? 1.0 : 0.0);
            dd[i] = pq * (cl < o ? 1.0 : 0.0);
            uc[i] = cpq * (cc > co ? 1.0 : 0.0);
            dc[i] = cpq * (cc < co ? 1.0 : 0.0);
        }
        u[j] = as_col(ud), cu[j] = as_col(uc), d[j] = as_col(dd), cd[j] = as_col(dc);
    }
    rolling_mean_table(c, window, u, cu, up.col(0));
    rolling_mean_table(c, window, d, cd, down.col(0));
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const double *a = up.col(j), *b = down.col(j);
        double* o = imbalance.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = (a[i] - b[i]) / (a[i] + b[i]);
    }
}

}  // namespace vx::core::features
