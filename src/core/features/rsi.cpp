/*
 * Turns the log return of each bar (mclose over mopen) and of the open bar (cmclose over cmopen)
 * into two RSI-style ratios per column. Each block fills eight scratch tables with up/down
 * indicators and up/down-masked returns, bar and open bar side by side. It then averages each pair
 * over signal_step and combines the four means row by row into rsi0 and rsi1.
 */
#include "core/features/families.h"

namespace vx::core::features {

void rsi(const Context& f, Table mopen, Table mclose, Table cmopen, Table cmclose, int64_t signal_step, Out rsi0,
         Out rsi1) {
    const std::ptrdiff_t n = f.grid.n;
    // bar and open-bar inputs of the four means, then the means themselves, a block of columns at a time
    Scratch up(f, kBlock), cup(f, kBlock), down(f, kBlock), cdown(f, kBlock), mup(f, kBlock), cmup(f, kBlock),
        mdown(f, kBlock), cmdown(f, kBlock);
    Scratch up_count(f, kBlock), down_count(f, kBlock), total_up(f, kBlock), total_down(f, kBlock);
    for_blocks(f, [&](Block b) {
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const std::ptrdiff_t j = b.j0 + k;
            const rl::Col o = mopen.col(j), c = mclose.col(j), co = cmopen.col(j), cc = cmclose.col(j);
            double *u = up.col(k), *cu = cup.col(k), *d = down.col(k), *cd = cdown.col(k);
            double *mu = mup.col(k), *cmu = cmup.col(k), *md = mdown.col(k), *cmd = cmdown.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // A zero return counts as neither up nor down. A NaN return sets both indicators
                // to 0 but leaves the masked returns NaN, because NaN times 0 is NaN.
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
        rolling_mean_table(f, signal_step, up.cols(b.width), cup.cols(b.width), up_count.col(0));
        rolling_mean_table(f, signal_step, down.cols(b.width), cdown.cols(b.width), down_count.col(0));
        rolling_mean_table(f, signal_step, mup.cols(b.width), cmup.cols(b.width), total_up.col(0));
        rolling_mean_table(f, signal_step, mdown.cols(b.width), cmdown.cols(b.width), total_down.col(0));
        for (std::ptrdiff_t k = 0; k < b.width; ++k) {
            const double *uc = up_count.col(k), *dc = down_count.col(k), *tu_ = total_up.col(k),
                         *td_ = total_down.col(k);
            double *o0 = rsi0.col(b.j0 + k), *o1 = rsi1.col(b.j0 + k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // The mean of down returns is at most 0, so it is negated. rsi0 is the up share of
                // all movement: tu 0.03 and td 0.01 give 0.75.
                const double tu = tu_[i], td = -1.0 * td_[i];
                o0[i] = tu / (tu + td);
                // Mean size of one up or down move: uc 0.5 and tu 0.03 give a of about 0.06, and
                // dc 0.25 and td 0.01 give bb of about 0.04, so rsi1 is 0.6. With no up bars tu is
                // 0, and the 1e-9 makes a equal 0 rather than 0/0.
                const double a = tu / (uc[i] + 1e-9);
                const double bb = td / (dc[i] + 1e-9);
                o1[i] = a / (a + bb);
            }
        }
    });
}

}  // namespace vx::core::features
