// The kline engulfing sums of one column, W rows side by side (W = 2 in the
// portable build, 4 in kline_engulfing_avx2.cpp), for rows whose look-back
// bars all lie in the table: every lane performs the operations of the row
// walked alone, in the same order (IEEE element-wise, no contraction).
// Templates only, for the reason lanes.h gives; include after any target
// pragma and every other header (core/features/context.h before it).
#pragma once

#include "core/rolling/lanes.h"

namespace vx::core::features {

// The columns kline engulfing reads, in its descriptor's order.
struct KlineInputs {
    Col open, high, low, close, bpq, spq, copen, cclose, cbpq, cspq;
};

// The AVX2 build (four rows at a time) of rows [from, to): false where the
// processor lacks AVX2; *done is the end of the rows it filled.
bool kline_sums_avx2(int64_t merge_step, int64_t kline_step, const KlineInputs& in, const double* pq,
                     const double* r_pq, double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to,
                     std::ptrdiff_t* done);

// sums[0..8) rows [from, to), to - from a multiple of W: the four engulfing
// sums of the last complete bar, then of the open bar, each bar's turnover
// pq over r_pq.
template <int W>
void kline_sums_lanes(int64_t merge_step, int64_t kline_step, const KlineInputs& in, const double* pq,
                      const double* r_pq, double* const* sums, std::ptrdiff_t from, std::ptrdiff_t to) {
    using L = vx::core::rolling::Lanes<W>;
    using V = L::V;
    auto load = [](Col x, std::ptrdiff_t i) {
        if (x.stride == 1) {
            V v;
            __builtin_memcpy(&v, x.p + i, sizeof v);
            return v;
        }
        V v;
        for (int l = 0; l < W; ++l) v[l] = x[i + l];
        return v;
    };
    const auto step = static_cast<std::ptrdiff_t>(merge_step);
    for (std::ptrdiff_t r = from; r + W <= to; r += W) {
        const V o = load(in.open, r), cl = load(in.close, r), co = load(in.copen, r), cc = load(in.cclose, r);
        const V up = L::ones(cl > o), down = L::ones(cl < o), cup = L::ones(cc > co), cdown = L::ones(cc < co);
        const V rp = load(Col{r_pq, 1}, r);
        V s[8] = {};
        for (int64_t k = 0; k < kline_step; ++k) {
            const std::ptrdiff_t h = r - static_cast<std::ptrdiff_t>(k) * step;
            const V ratio = load(Col{pq, 1}, h) / rp;
            const V ho = load(in.open, h), hc = load(in.close, h), hh = load(in.high, h), hl = load(in.low, h);
            s[0] = s[0] + ratio * up * L::ones(o < ho) * L::ones(o < hc) * L::ones(cl > ho) * L::ones(cl > hc);
            s[1] = s[1] + ratio * down * L::ones(o > ho) * L::ones(o > hc) * L::ones(cl < ho) * L::ones(cl < hc);
            s[2] = s[2] + ratio * up * L::ones(o < hl) * L::ones(cl > hh);
            s[3] = s[3] + ratio * down * L::ones(o > hh) * L::ones(cl < hl);
            s[4] = s[4] + ratio * cup * L::ones(co < ho) * L::ones(co < hc) * L::ones(cc > ho) * L::ones(cc > hc);
            s[5] = s[5] + ratio * cdown * L::ones(co > ho) * L::ones(co > hc) * L::ones(cc < ho) * L::ones(cc < hc);
            s[6] = s[6] + ratio * cup * L::ones(co < hl) * L::ones(cc > hh);
            s[7] = s[7] + ratio * cdown * L::ones(co > hh) * L::ones(cc < hl);
        }
        for (int j = 0; j < 8; ++j) __builtin_memcpy(sums[j] + r, &s[j], sizeof(V));
    }
}


}  // namespace vx::core::features
