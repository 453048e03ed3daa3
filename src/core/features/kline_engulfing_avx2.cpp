// The kline engulfing sums compiled for AVX2 (four rows per vector), used
// where the processor has it. Every header but the lane templates comes
// before the target switch (see core/rolling/plain_avx2.cpp).
#include "core/features/context.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define VX_KLINE_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#include "core/features/kline_lanes.h"
#pragma GCC pop_options
#else
#include "core/features/kline_lanes.h"
#endif

namespace vx::core::features {

#ifdef VX_KLINE_AVX2
namespace {
#pragma GCC push_options
#pragma GCC target("avx2")
void run_avx2(int64_t merge_step, int64_t kline_step, const KlineInputs& in, const double* pq, const double* r_pq,
              double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to) {
    kline_sums_lanes<4>(merge_step, kline_step, in, pq, r_pq, sums, from, to);
}
#pragma GCC pop_options
}  // namespace

bool kline_sums_avx2(int64_t merge_step, int64_t kline_step, const KlineInputs& in, const double* pq,
                     const double* r_pq, double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to,
                     std::ptrdiff_t* done) {
    static const bool has = __builtin_cpu_supports("avx2");
    if (!has) return false;
    *done = from + (to - from) / 4 * 4;
    run_avx2(merge_step, kline_step, in, pq, r_pq, sums, from, *done);
    return true;
}
#else
bool kline_sums_avx2(int64_t, int64_t, const KlineInputs&, const double*, const double*, double* const*,
                     std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t*) {
    return false;
}
#endif

}  // namespace vx::core::features
