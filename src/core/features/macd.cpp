#include "core/features/families.h"

namespace vx::core::features {

void macd(const Context& f, Table price, Table mclose, Table cmclose, int64_t fast_step, int64_t slow_step,
          int64_t signal_step, Out macd0, Out macd1, Out macd2) {
    const std::ptrdiff_t n = f.grid.n;
    Scratch fast(f), slow(f), line(f), signal(f);
    const auto close = columns_of(f, mclose), open_close = columns_of(f, cmclose);
    rolling_table(f, rl::Stat::ewm, fast_step, close, open_close, fast.col(0));
    rolling_table(f, rl::Stat::ewm, slow_step, close, open_close, slow.col(0));
    for (std::ptrdiff_t i = 0; i < line.size(); ++i) line.v[i] = fast.v[i] - slow.v[i];
    // the line is its own open-bar value
    const auto lines = columns_of(f, line);
    rolling_table(f, rl::Stat::ewm, signal_step, lines, lines, signal.col(0));
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col pr = price.col(j);
        const double *l = line.col(j), *s = signal.col(j);
        double *o0 = macd0.col(j), *o1 = macd1.col(j), *o2 = macd2.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double p = pr[i];
            o0[i] = l[i] / p;
            o1[i] = s[i] / p;
            o2[i] = (l[i] - s[i]) / p;
        }
    }
}

}  // namespace vx::core::features
