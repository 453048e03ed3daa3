#include "core/features/book_families.h"

#include <cmath>

namespace vx::core::features {

void funding_time(const Context& c, const Table* in, Out time1) {
    const std::ptrdiff_t n = c.rows();
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const Col countdown = in[0].col(j);
        double* share = time1.col(j);
        double period = kNaN;  // whole hours of the countdown at its latest rise
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double t = countdown[i];
            // a rise of the countdown (never next to a missing value) starts a new period;
            // its hours round half to even, as the default rounding mode does
            if (i > 0 && t - countdown[i - 1] > 0) period = std::nearbyint(t);
            share[i] = t / period;
        }
    }
}

}  // namespace vx::core::features
