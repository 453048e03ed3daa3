#include "core/features/families.h"

namespace vx::core::features {

void rsi(const Context& f, Table mopen, Table mclose, Table cmopen, Table cmclose, int64_t signal_step, Out rsi0,
         Out rsi1) {
    const std::ptrdiff_t n = f.grid.n;
    // bar and open-bar inputs of the four means, then the means themselves
    Scratch up(f), cup(f), down(f), cdown(f), mup(f), cmup(f), mdown(f), cmdown(f);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col o = mopen.col(j), c = mclose.col(j), co = cmopen.col(j), cc = cmclose.col(j);
        double *u = up.col(j), *cu = cup.col(j), *d = down.col(j), *cd = cdown.col(j);
        double *mu = mup.col(j), *cmu = cmup.col(j), *md = mdown.col(j), *cmd = cmdown.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double r = std::log(c[i] / o[i]);
            const double cr = std::log(cc[i] / co[i]);
            u[i] = r > 0 ? 1.0 : 0.0;
            d[i] = r < 0 ? 1.0 : 0.0;
            cu[i] = cr > 0 ? 1.0 : 0.0;
            cd[i] = cr < 0 ? 1.0 : 0.0;
            mu[i] = r * u[i];
            md[i] = r * d[i];
            cmu[i] = cr * cu[i];
            cmd[i] = cr * cd[i];
        }
    }
    Scratch up_count(f), down_count(f), total_up(f), total_down(f);
    rolling_mean_table(f, signal_step, columns_of(f, up), columns_of(f, cup), up_count.col(0));
    rolling_mean_table(f, signal_step, columns_of(f, down), columns_of(f, cdown), down_count.col(0));
    rolling_mean_table(f, signal_step, columns_of(f, mup), columns_of(f, cmup), total_up.col(0));
    rolling_mean_table(f, signal_step, columns_of(f, mdown), columns_of(f, cmdown), total_down.col(0));
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const double *uc = up_count.col(j), *dc = down_count.col(j), *tu_ = total_up.col(j), *td_ = total_down.col(j);
        double *o0 = rsi0.col(j), *o1 = rsi1.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double tu = tu_[i], td = -1.0 * td_[i];
            o0[i] = tu / (tu + td);
            const double a = tu / (uc[i] + 1e-9);
            const double b = td / (dc[i] + 1e-9);
            o1[i] = a / (a + b);
        }
    }
}

}  // namespace vx::core::features
