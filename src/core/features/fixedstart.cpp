#include "core/features/book_families.h"

#include <cmath>

namespace vx::core::features {

void fixedstart(std::ptrdiff_t n, const FixedStartInputs& in, double* const out[9]) {
    const Col bars[6] = {in.open, in.copen, in.high, in.chigh, in.low, in.clow};
    for (int k = 0; k < 6; ++k) {
        double* o = out[k];
        for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = std::log(bars[k][i] / in.price[i]);
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double b = in.bpq[i], s = in.spq[i], cb = in.cbpq[i], cs = in.cspq[i];
        out[6][i] = (b - s) / (b + s);
        out[7][i] = (cb - cs) / (cb + cs);
        // the open bar's partial sums join the last bar unscaled
        out[8][i] = ((b + cb) - s - cs) / ((b + cb) + s + cs);
    }
}

}  // namespace vx::core::features
