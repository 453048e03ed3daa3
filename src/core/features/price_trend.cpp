#include "core/features/families.h"

namespace vx::core::features {

void price_trend(const Context& f, Table mclose, Table cmclose, int64_t signal_step, Out slope, Out r2,
                 Out prediction) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params p = f.params(signal_step);
    // hours since the market's first row
    std::vector<double> time(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) time[i] = static_cast<double>(f.grid.ts[i] - f.ts0) / 1e9 / 3600;
    std::vector<double> r_mclose(n), norm(n), cnorm(n), intercept(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col c = mclose.col(j), cc = cmclose.col(j);
        rl::basic_column(rl::Stat::mean, f.grid, p, c, cc, frac.data(), r_mclose.data());
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            norm[i] = c[i] / r_mclose[i];
            cnorm[i] = cc[i] / r_mclose[i];
        }
        double *s = slope.col(j), *q = r2.col(j), *pr = prediction.col(j);
        rl::lr_column(f.grid, p, as_col(time), as_col(time), as_col(norm), as_col(cnorm), frac.data(), s,
                      intercept.data(), q);
        for (std::ptrdiff_t i = 0; i < n; ++i) pr[i] = s[i] * time[i] + intercept[i];
    }
}

}  // namespace vx::core::features
