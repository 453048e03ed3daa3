// Element-wise only: the loops run on contiguous columns, vectorised for the
// processor at hand (division and subtraction per lane, as the scalar code).
#pragma GCC optimize("vect-cost-model=dynamic")

#include "core/features/book_families.h"
#include "core/features/vector_log.h"

namespace vx::core::features {

namespace {

#define VX_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

VX_CLONES void ratio(const double* __restrict a, const double* __restrict b, double* __restrict o,
                     std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = a[i] / b[i];
}

VX_CLONES void imbalances(const double* __restrict b, const double* __restrict s, const double* __restrict cb,
                          const double* __restrict cs, double* __restrict o0, double* __restrict o1,
                          double* __restrict o2, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        o0[i] = (b[i] - s[i]) / (b[i] + s[i]);
        o1[i] = (cb[i] - cs[i]) / (cb[i] + cs[i]);
        // the open bar's partial sums join the last bar unscaled
        o2[i] = ((b[i] + cb[i]) - s[i] - cs[i]) / ((b[i] + cb[i]) + s[i] + cs[i]);
    }
}

}  // namespace

void fixedstart(const BarContext& c, const FixedStartInputs& in, double* const out[9]) {
    const std::ptrdiff_t n = c.rows();
    const double* price = contiguous(in.price, n, c.scratch(0));
    const Col bars[6] = {in.open, in.copen, in.high, in.chigh, in.low, in.clow};
    for (int k = 0; k < 6; ++k) {
        ratio(contiguous(bars[k], n, c.scratch(1)), price, out[k], n);
        log_in_place(out[k], n);
    }
    imbalances(contiguous(in.bpq, n, c.scratch(1)), contiguous(in.spq, n, c.scratch(2)),
               contiguous(in.cbpq, n, c.scratch(3)), contiguous(in.cspq, n, c.scratch(4)), out[6], out[7], out[8], n);
}

}  // namespace vx::core::features
