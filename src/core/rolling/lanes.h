// Columns side by side: the window states of the plain statistics keep one
// lane per column and step all lanes with the same operations, so the
// arithmetic of each lane is exactly that of one column walked alone (IEEE
// element-wise operations, no contraction), without per-value branches. A
// driver walks kGroups vectors of kLanes columns in one loop, so that the
// latency of one column's running sum hides behind the others.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace vx::core::rolling::lanes {

inline constexpr int kLanes = 2;
inline constexpr int kGroups = 4;
inline constexpr int kCols = kLanes * kGroups;  // columns walked at once
using V = double __attribute__((vector_size(kLanes * sizeof(double))));
using M = int64_t __attribute__((vector_size(kLanes * sizeof(double))));  // lane masks: -1 true, 0 false

inline V splat(double x) { return V{x, x}; }
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline V select(M m, V a, V b) { return m ? a : b; }
// Lanes holding a finite value (NaN and +-inf are missing to the windows).
inline M finite(V v) { return (v - v) == splat(0.0); }
inline M signbit(V v) { return std::bit_cast<M>(v) < M{0, 0}; }
// IEEE square root of each lane (NaN for a negative lane).
inline V sqrt(V v) { return reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v))); }
// 1.0 where m, 0.0 elsewhere.
inline V ones(M m) { return select(m, splat(1.0), splat(0.0)); }

}  // namespace vx::core::rolling::lanes
