/*
 * For each symbol column, divides the absolute log change of the close by the bar's move, then
 * takes rolling means of that ratio and of the move itself, with the open move rescaled. The
 * complete bar's change is measured against the previous bar, and the open bar's change against
 * the last complete one.
 */
#include "core/features/book_families.h"
#include "core/features/vector_log.h"

#include <cmath>

namespace vx::core::features {

void bbo_move(const Context& c, const Table* in, int64_t window, Out net_ratio, Out r_move) {
    const std::ptrdiff_t n = c.rows();
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(c.grid.merge_step);
    double *ratio = c.scratch(0), *cratio = c.scratch(1);
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col mclose = in[0].col(j), move = in[1].col(j), cmclose = in[2].col(j), cmove = in[3].col(j);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double close = mclose[i], before = i >= m ? mclose[i - m] : kNaN;
            ratio[i] = close / before;
            cratio[i] = cmclose[i] / close;
        }
        log_in_place(ratio, n);
        log_in_place(cratio, n);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            ratio[i] = std::fabs(ratio[i]) / move[i];
            // the open bar's running move as it is
            cratio[i] = std::fabs(cratio[i]) / cmove[i];
        }
        rolling_mean(c, window, as_col(ratio), as_col(cratio), net_ratio.col(j));
        // ratio is free once net_ratio is written, so it can hold the rescaled open move.
        rescale(c, in[4].col(j), ratio);
        rolling_mean(c, window, move, as_col(ratio), r_move.col(j));
    }
}

}  // namespace vx::core::features
