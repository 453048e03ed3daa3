#include "core/features/vector_log.h"

#include <cfloat>
#include <cmath>

#if defined(__x86_64__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 22)
#define VX_VECTOR_LOG 1
#include <immintrin.h>
// glibc's vector math library (linked through libm)
extern "C" __m256d _ZGVdN4v_log(__m256d);
extern "C" __m512d _ZGVeN8v_log(__m512d);
#endif

namespace vx::core::features {

namespace {

void scalar_log(double* x, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = std::log(x[i]);
}

#ifdef VX_VECTOR_LOG
// The vector routine meets only positive normal finite numbers (1 in place of
// any other lane), so it stays on its fast path; missing values are kept as
// they are, zeros, negatives, infinities and subnormals go through the scalar
// logarithm.
__attribute__((target("avx512f"))) void log8(double* x, std::ptrdiff_t n) {
    const __m512d lo = _mm512_set1_pd(DBL_MIN), hi = _mm512_set1_pd(DBL_MAX), one = _mm512_set1_pd(1.0);
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d v = _mm512_loadu_pd(x + i);
        const __mmask8 ok = _mm512_cmp_pd_mask(v, lo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(v, hi, _CMP_LE_OQ);
        const __mmask8 missing = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
        // missing values stay as they are
        _mm512_storeu_pd(x + i, _mm512_mask_blend_pd(ok, v, _ZGVeN8v_log(_mm512_mask_blend_pd(ok, one, v))));
        const unsigned rest = static_cast<unsigned>(~(ok | missing)) & 0xFFu;
        if (rest) {
            alignas(64) double orig[8];
            _mm512_store_pd(orig, v);
            for (int l = 0; l < 8; ++l)
                if ((rest >> l) & 1u) x[i + l] = std::log(orig[l]);
        }
    }
    scalar_log(x + i, n - i);
}

__attribute__((target("avx2"))) void log4(double* x, std::ptrdiff_t n) {
    const __m256d lo = _mm256_set1_pd(DBL_MIN), hi = _mm256_set1_pd(DBL_MAX), one = _mm256_set1_pd(1.0);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d okv = _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_GE_OQ), _mm256_cmp_pd(v, hi, _CMP_LE_OQ));
        const int ok = _mm256_movemask_pd(okv);
        const int missing = _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q));
        // missing values stay as they are
        _mm256_storeu_pd(x + i, _mm256_blendv_pd(v, _ZGVdN4v_log(_mm256_blendv_pd(one, v, okv)), okv));
        const int rest = ~(ok | missing) & 0xF;
        if (rest) {
            alignas(32) double orig[4];
            _mm256_store_pd(orig, v);
            for (int l = 0; l < 4; ++l)
                if ((rest >> l) & 1) x[i + l] = std::log(orig[l]);
        }
    }
    scalar_log(x + i, n - i);
}

using LogFn = void (*)(double*, std::ptrdiff_t);

LogFn pick() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &log8;
    if (__builtin_cpu_supports("avx2")) return &log4;
    return &scalar_log;
}
#endif

}  // namespace

void log_in_place(double* x, std::ptrdiff_t n) {
#ifdef VX_VECTOR_LOG
    static const LogFn fn = pick();
    fn(x, n);
#else
    scalar_log(x, n);
#endif
}

}  // namespace vx::core::features
