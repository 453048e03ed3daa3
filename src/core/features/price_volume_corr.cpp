#include "core/features/families.h"

namespace vx::core::features {

void price_volume_corr(const Context& f, Table mclose, Table cmclose, Table bpq, Table spq, Table cbpq, Table cspq,
                       int64_t signal_step, Out corr0, Out corr1) {
    const std::ptrdiff_t n = f.grid.n;
    const auto& frac = f.frac;
    const auto& divisor = f.factor;
    const rl::Params p = f.params(signal_step);
    const auto m = static_cast<std::ptrdiff_t>(f.grid.merge_step);
    std::vector<double> diff(n), cdiff(n), volume(n), cvolume(n);
    for (std::ptrdiff_t j = 0; j < f.cols; ++j) {
        const rl::Col c = mclose.col(j), cc = cmclose.col(j), b = bpq.col(j), s = spq.col(j), cb = cbpq.col(j),
                      cs = cspq.col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            diff[i] = i >= m ? c[i] - c[i - m] : kNaN;
            cdiff[i] = cc[i] - c[i];
            volume[i] = std::log(b[i] + s[i] + 1);
            cvolume[i] = std::log(cb[i] / divisor[i] + cs[i] / divisor[i] + 1);
        }
        rl::corr_column(f.grid, p, c, cc, as_col(volume), as_col(cvolume), frac.data(), corr0.col(j));
        rl::corr_column(f.grid, p, as_col(diff), as_col(cdiff), as_col(volume), as_col(cvolume), frac.data(),
                        corr1.col(j));
    }
}

}  // namespace vx::core::features
