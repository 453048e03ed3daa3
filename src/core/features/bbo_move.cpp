#include "core/features/book_families.h"

#include "core/features/vector_log.h"

#include <cmath>

namespace vx::core::features {

void bbo_move(const BarContext& c, int64_t window, Col mclose, Col move, Col cmclose, Col cmove, double* net_ratio,
              double* r_move) {
    const std::ptrdiff_t n = c.rows();
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    double *ratio = c.scratch(0), *cratio = c.scratch(1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double close = mclose[i], before = i >= m ? mclose[i - m] : kNaN;
        ratio[i] = close / before;
        cratio[i] = cmclose[i] / close;
    }
    log_in_place(ratio, n);
    log_in_place(cratio, n);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        ratio[i] = std::fabs(ratio[i]) / move[i];
        // the open bar's running move is taken as it is here
        cratio[i] = std::fabs(cratio[i]) / cmove[i];
    }
    rolling_mean(c, window, col(ratio), col(cratio), net_ratio);
    rescale(cmove, c.factor.data(), n, ratio);
    rolling_mean(c, window, move, col(ratio), r_move);
}

}  // namespace vx::core::features
