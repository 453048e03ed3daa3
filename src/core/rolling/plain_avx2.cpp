// The lanes of the plain driver compiled for AVX2 (four columns per vector),
// used where the processor has it. Every header but the lane templates comes
// before the target switch, so only this file's own instantiations are
// compiled for AVX2 and nothing is shared with the portable build.
#include "core/kernels/strided.h"
#include "core/rolling/grid.h"
#include "core/rolling/rolling.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define VX_LANES_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#include "core/rolling/plain_lanes.h"
#pragma GCC pop_options
#else
#include "core/rolling/plain_lanes.h"
#endif

namespace vx::core::rolling {

#ifdef VX_LANES_AVX2
namespace {
#pragma GCC push_options
#pragma GCC target("avx2")
void run_avx2(LaneStat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out,
              double* scratch) {
    lane_table<4>(s, g, p, df, ncols, out, scratch);
}
#pragma GCC pop_options
}  // namespace

bool lane_table_avx2(LaneStat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out) {
    static const bool has = __builtin_cpu_supports("avx2");
    if (!has) return false;
    const std::ptrdiff_t w = std::min<std::ptrdiff_t>(p.rolling_step, g.bars() + 1);
    std::vector<double> scratch(s == LaneStat::max || s == LaneStat::min ? 2 * w * 4 : 0);
    run_avx2(s, g, p, df, ncols, out, scratch.data());
    return true;
}
#else
bool lane_table_avx2(LaneStat, const Grid&, const Params&, const Col*, std::ptrdiff_t, double*) { return false; }
#endif

}  // namespace vx::core::rolling
