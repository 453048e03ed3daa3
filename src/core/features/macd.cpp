#include "core/features/families.h"

namespace vx::core::features {

void macd(const Context& f, Table price, Table mclose, Table cmclose, int64_t fast_step, int64_t slow_step,
          int64_t signal_step, Out macd0, Out macd1, Out macd2) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params pf = f.params(fast_step), ps = f.params(slow_step),
                     pg = f.params(signal_step);
    std::vector<double> fast(n), slow(n), line(n), signal(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        rl::basic_column(rl::Stat::ewm, f.grid, pf, mclose.col(j), cmclose.col(j), frac.data(), fast.data());
        rl::basic_column(rl::Stat::ewm, f.grid, ps, mclose.col(j), cmclose.col(j), frac.data(), slow.data());
        for (std::ptrdiff_t i = 0; i < n; ++i) line[i] = fast[i] - slow[i];
        // the line is its own open-bar value
        rl::basic_column(rl::Stat::ewm, f.grid, pg, as_col(line), as_col(line), frac.data(), signal.data());
        const rl::Col pr = price.col(j);
        double *o0 = macd0.col(j), *o1 = macd1.col(j), *o2 = macd2.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double p = pr[i];
            o0[i] = line[i] / p;
            o1[i] = signal[i] / p;
            o2[i] = (line[i] - signal[i]) / p;
        }
    }
}

}  // namespace vx::core::features
