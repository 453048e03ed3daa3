// Columns side by side: the lane states of the plain statistics keep one lane
// per column and step all lanes with the same operations, so the arithmetic of
// each lane is exactly that of one column walked alone (IEEE element-wise
// operations, no contraction), without per-value branches. W lanes per vector
// (2 for SSE2, 4 where the processor has AVX2, see plain_avx2.cpp; 1, a
// column alone, for the pair moments of comoments.h).
//   MeanState  pandas' rolling mean: compensated running sum with separate
//              compensations for adding and removing, the count of negative
//              values and of repeated equal values
//   EwmState   adjust-free exponentially weighted mean, missing values keep
//              the average
// Both treat +-inf as missing, as pandas' rolling and ewm do.
//
// Only templates here: a translation unit that compiles them for another
// instruction set includes this header after its target pragma (and every
// other header before it), so no function is shared between the two.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace vx::core::rolling {

template <int W>
struct VectorOf;
template <>
struct VectorOf<1> {  // one column: the scalar operations in vector clothing
    typedef double V __attribute__((vector_size(8)));
    typedef int64_t M __attribute__((vector_size(8)));
};
template <>
struct VectorOf<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef int64_t M __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef int64_t M __attribute__((vector_size(32)));
};

template <int W>
struct Lanes {
    using V = typename VectorOf<W>::V;
    using M = typename VectorOf<W>::M;  // lane masks: -1 true, 0 false

    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    static constexpr double kInf = std::numeric_limits<double>::infinity();

    static V splat(double x) { return V{} + x; }
    static V select(M m, V a, V b) { return m ? a : b; }
    // Lanes holding a finite value (NaN and +-inf are missing to the windows).
    static M finite(V v) { return (v - v) == splat(0.0); }
    static M signbit(V v) { return std::bit_cast<M>(v) < M{}; }
    // 1.0 where m, 0.0 elsewhere.
    static V ones(M m) { return select(m, splat(1.0), splat(0.0)); }
    static V sqrt(V v) {
        for (int l = 0; l < W; ++l) v[l] = __builtin_sqrt(v[l]);
        return v;
    }
};

template <int W>
struct MeanState {
    using L = Lanes<W>;
    using V = typename L::V;
    using M = typename L::M;
    V sum{}, comp_add{}, comp_rem{}, prev{}, nobs{}, neg{}, same{};

    // A fresh window whose first value is `first`.
    void reset(V first) {
        sum = comp_add = comp_rem = nobs = neg = same = L::splat(0.0);
        prev = L::select(L::finite(first), first, L::splat(L::kNaN));
    }
    void add(V v) {
        const M ok = L::finite(v);
        const V y = v - comp_add;
        const V t = sum + y;
        comp_add = L::select(ok, t - sum - y, comp_add);
        sum = L::select(ok, t, sum);
        nobs += L::ones(ok);
        neg += L::ones(ok & L::signbit(v));
        same = L::select(ok, L::select(v == prev, same + 1.0, L::splat(1.0)), same);
        prev = L::select(ok, v, prev);
    }
    void remove(V v) {
        const M ok = L::finite(v);
        const V y = -v - comp_rem;
        const V t = sum + y;
        comp_rem = L::select(ok, t - sum - y, comp_rem);
        sum = L::select(ok, t, sum);
        nobs -= L::ones(ok);
        neg -= L::ones(ok & L::signbit(v));
    }
    V value(double min_periods) const {
        const V zero = L::splat(0.0);
        V r = sum / nobs;
        r = L::select((neg == nobs) & (r > zero), zero, r);
        r = L::select((neg == zero) & (r < zero), zero, r);
        r = L::select(same >= nobs, prev, r);
        return L::select((nobs >= min_periods) & (nobs > zero), r, L::splat(L::kNaN));
    }
};

template <int W>
struct EwmState {
    using L = Lanes<W>;
    using V = typename L::V;
    using M = typename L::M;
    V weighted{}, old_wt{};
    double old_factor = 0, new_wt = 0;

    void start(int64_t rolling_step, V v) {
        new_wt = 1.0 / (1.0 + static_cast<double>(rolling_step));
        old_factor = 1.0 - new_wt;
        weighted = L::select(L::finite(v), v, L::splat(L::kNaN));
        old_wt = L::splat(1.0);
    }
    void add(V cur) {
        const M obs = L::finite(cur);
        const M has = weighted == weighted;
        const V ow = L::select(has, old_wt * old_factor, old_wt);
        const V mixed = (ow * weighted + new_wt * cur) / (ow + new_wt);
        const V kept = L::select(has & obs & (weighted != cur), mixed, weighted);
        old_wt = L::select(has & obs, L::splat(1.0), ow);
        weighted = L::select(~has & obs, cur, kept);
    }
};

}  // namespace vx::core::rolling
