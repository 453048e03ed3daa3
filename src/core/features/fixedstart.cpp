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

void fixedstart(const Context& c, const Table* in, const Out* out) {
    const std::ptrdiff_t n = c.rows();
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) {
        const double* price = contiguous(in[0].col(j), n, c.scratch(0));
        // open0, open1, high0, high1, low0, low1 from open, copen, high, chigh, low, clow
        const int bars[6] = {1, 4, 2, 5, 3, 6};
        for (int k = 0; k < 6; ++k) {
            double* o = out[k].col(j);
            ratio(contiguous(in[bars[k]].col(j), n, c.scratch(1)), price, o, n);
            log_in_place(o, n);
        }
        imbalances(contiguous(in[7].col(j), n, c.scratch(1)), contiguous(in[8].col(j), n, c.scratch(2)),
                   contiguous(in[9].col(j), n, c.scratch(3)), contiguous(in[10].col(j), n, c.scratch(4)),
                   out[6].col(j), out[7].col(j), out[8].col(j), n);
    }
}

}  // namespace vx::core::features
