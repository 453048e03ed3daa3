// The window moments compiled for AVX2 (four columns per vector), used where
// the processor has it. Every header but the lane templates comes before the
// target switch, so only this file's own instantiations are compiled for AVX2
// and nothing is shared with the portable build.
#include "core/kernels/strided.h"
#include "core/rolling/grid.h"
#include "core/rolling/rolling.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define VX_MOMENTS_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#include "core/rolling/comoments.h"
#pragma GCC pop_options
#else
#include "core/rolling/comoments.h"
#endif

namespace vx::core::rolling {

#ifdef VX_MOMENTS_AVX2
namespace {
#pragma GCC push_options
#pragma GCC target("avx2")
void run_avx2(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
              const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1, double* out2,
              double* scratch) {
    moment_blocks<4>(stat, g, p, x, cx, y, cy, ncols, frac, out0, out1, out2, scratch);
}
#pragma GCC pop_options
}  // namespace

bool moment_table_avx2(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                       const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1,
                       double* out2) {
    static const bool has = __builtin_cpu_supports("avx2");
    if (!has) return false;
    std::vector<double> scratch(static_cast<std::size_t>(2 * 4 * g.bars()));
    run_avx2(stat, g, p, x, cx, y, cy, ncols, frac, out0, out1, out2, scratch.data());
    return true;
}
#else
bool moment_table_avx2(MomentStat, const Grid&, const Params&, const Col*, const Col*, const Col*, const Col*,
                       std::ptrdiff_t, const double*, double*, double*, double*) {
    return false;
}
#endif

}  // namespace vx::core::rolling
