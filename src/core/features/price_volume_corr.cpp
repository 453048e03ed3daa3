/*
 * For each block of symbols, correlates log turnover over a rolling window with the mid close
 * itself and with its one-bar change. Open-bar turnover is rescaled to a full-bar rate first.
 */
#include "core/features/families.h"

namespace vx::core::features {

void price_volume_corr(const Context& f, Table mclose, Table cmclose, Table bpq, Table spq, Table cbpq, Table cspq,
                       int64_t signal_step, Out corr0, Out corr1) {
    const std::ptrdiff_t n = f.grid.n;
    const double* divisor = f.factor.data();
    const rl::Params p = f.params(signal_step);
    const auto m = static_cast<std::ptrdiff_t>(f.grid.merge_step);
    Scratch diff(f, kBlock), cdiff(f, kBlock), volume(f, kBlock), cvolume(f, kBlock);
    for_blocks(f, [&](Block bl) {
        for (std::ptrdiff_t k = 0; k < bl.width; ++k) {
            const std::ptrdiff_t j = bl.j0 + k;
            const rl::Col c = mclose.col(j), cc = cmclose.col(j), b = bpq.col(j), s = spq.col(j), cb = cbpq.col(j),
                          cs = cspq.col(j);
            double *d = diff.col(k), *cd = cdiff.col(k), *v = volume.col(k), *cv = cvolume.col(k);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // The change spans merge_step rows, one bar; the first merge_step rows have no
                // earlier close and get NaN.
                d[i] = i >= m ? c[i] - c[i - m] : kNaN;
                // The open-bar change runs from the row's last complete close to the open bar's
                // close.
                cd[i] = cc[i] - c[i];
                // Adding 1 keeps the log finite when turnover is zero, since log(0 + 1) is 0.
                v[i] = std::log(b[i] + s[i] + 1);
                cv[i] = std::log(cb[i] / divisor[i] + cs[i] / divisor[i] + 1);
            }
        }
        const auto close = columns_of(mclose, bl), open_close = columns_of(cmclose, bl);
        const auto x = diff.cols(bl.width), cx = cdiff.cols(bl.width), y = volume.cols(bl.width),
                   cy = cvolume.cols(bl.width);
        // corr0 pairs the raw closes with log turnover, and corr1 pairs the bar changes with it.
        rl::corr_table(f.grid, p, close.data(), open_close.data(), y.data(), cy.data(), bl.width, f.frac.data(),
                       corr0.col(bl.j0));
        rl::corr_table(f.grid, p, x.data(), cx.data(), y.data(), cy.data(), bl.width, f.frac.data(),
                       corr1.col(bl.j0));
    });
}

}  // namespace vx::core::features
