#include "core/features/families.h"

namespace vx::core::features {

void rsi(const Context& f, Table mopen, Table mclose, Table cmopen, Table cmclose, int64_t signal_step, Out rsi0,
         Out rsi1) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const rl::Params p = f.params(signal_step);
    // bar and open-bar inputs of the four means, then the means themselves
    std::vector<double> up(n), cup(n), down(n), cdown(n), mup(n), cmup(n), mdown(n), cmdown(n);
    std::vector<double> up_count(n), down_count(n), total_up(n), total_down(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col o = mopen.col(j), c = mclose.col(j), co = cmopen.col(j), cc = cmclose.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double r = std::log(c[i] / o[i]);
            const double cr = std::log(cc[i] / co[i]);
            up[i] = r > 0 ? 1.0 : 0.0;
            down[i] = r < 0 ? 1.0 : 0.0;
            cup[i] = cr > 0 ? 1.0 : 0.0;
            cdown[i] = cr < 0 ? 1.0 : 0.0;
            mup[i] = r * up[i];
            mdown[i] = r * down[i];
            cmup[i] = cr * cup[i];
            cmdown[i] = cr * cdown[i];
        }
        const double* fr = frac.data();
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(up), as_col(cup), fr, up_count.data());
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(down), as_col(cdown), fr, down_count.data());
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(mup), as_col(cmup), fr, total_up.data());
        rl::basic_column(rl::Stat::mean, f.grid, p, as_col(mdown), as_col(cmdown), fr, total_down.data());
        double *o0 = rsi0.col(j), *o1 = rsi1.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double tu = total_up[i], td = -1.0 * total_down[i];
            o0[i] = tu / (tu + td);
            const double a = tu / (up_count[i] + 1e-9);
            const double b = td / (down_count[i] + 1e-9);
            o1[i] = a / (a + b);
        }
    }
}

}  // namespace vx::core::features
