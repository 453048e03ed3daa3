// The window moments' table driver: the AVX2 lanes where the processor has
// them (comoments_avx2.cpp), else two columns per SSE2 vector.
#include "core/rolling/comoments.h"

#include <vector>

namespace vx::core::rolling {

void moment_table(MomentStat stat, const Grid& g, const Params& p, const Col* x, const Col* cx, const Col* y,
                  const Col* cy, std::ptrdiff_t ncols, const double* frac, double* out0, double* out1, double* out2) {
    if (stat != MomentStat::std) {
        std::vector<double> scratch(static_cast<std::size_t>(2 * g.bars()));
        moment_blocks<1>(stat, g, p, x, cx, y, cy, ncols, frac, out0, out1, out2, scratch.data());
        return;
    }
    if (moment_table_avx2(stat, g, p, x, cx, y, cy, ncols, frac, out0, out1, out2)) return;
    std::vector<double> scratch(static_cast<std::size_t>(2 * 2 * g.bars()));
    moment_blocks<2>(stat, g, p, x, cx, y, cy, ncols, frac, out0, out1, out2, scratch.data());
}

}  // namespace vx::core::rolling
