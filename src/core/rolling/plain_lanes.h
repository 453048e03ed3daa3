// The plain driver's column-parallel half: mean, ewm, max and min of
// kGroups vectors of W columns walked in one loop over the closing rows, so
// that the latency of one column's running sum hides behind the others.
// Templates only, for the same reason as lanes.h (plain.cpp instantiates
// W = 2, plain_avx2.cpp W = 4); no standard-library call inside.
#pragma once

#include "core/rolling/lanes.h"
#include "core/rolling/rolling.h"

namespace vx::core::rolling {

enum class LaneStat { mean, ewm, max, min };

// The AVX2 build of lane_table (W = 4); false where the processor lacks AVX2.
bool lane_table_avx2(LaneStat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out);

template <int W>
struct LaneDriver {
    using L = Lanes<W>;
    using V = typename L::V;
    static constexpr int kGroups = 4;
    static constexpr int kCols = W * kGroups;

    const Grid& g;
    const Params& p;
    Col s[kCols];       // closing-row sequences
    double* o[kCols];   // result columns
    int live;           // columns in use
    std::ptrdiff_t nb;  // bars
    std::ptrdiff_t w;   // window, at most nb + 1

    V at(std::ptrdiff_t b, int grp) const {
        const Col* c = s + grp * W;
        if constexpr (W == 2) return V{c[0][b], c[1][b]};
        else return V{c[0][b], c[1][b], c[2][b], c[3][b]};
    }
    // One value per bar and column on the closing row and the open bar's rows.
    void put(std::ptrdiff_t b, int grp, V r) const {
        if (g.merge_step == 1) {
            const std::ptrdiff_t i = g.start_idx + b;
            for (int l = 0; l < W; ++l)
                if (grp * W + l < live) o[grp * W + l][i] = r[l];
            return;
        }
        const std::ptrdiff_t c = g.close_row(b), e = g.carry_end(b);
        for (int l = 0; l < W; ++l) {
            const int k = grp * W + l;
            if (k >= live) return;
            for (std::ptrdiff_t i = c; i < e; ++i) o[k][i] = r[l];
        }
    }
    void head() const {
        const std::ptrdiff_t first = nb == 0 ? g.n : (g.start_idx < g.n ? g.start_idx : g.n);
        for (int k = 0; k < live; ++k)
            for (std::ptrdiff_t i = 0; i < first; ++i) o[k][i] = L::kNaN;
    }

    // NG groups walked together (1 for a single column, as the families call).
    template <int NG>
    void mean() const {
        const double minp = static_cast<double>(p.min_periods);
        MeanState<W> st[NG];
        for (std::ptrdiff_t b = 0; b < nb; ++b) {
            for (int k = 0; k < NG; ++k) {
                const V v = at(b, k);
                if (b == 0 || w == 1) st[k].reset(v);
                else if (b >= w) st[k].remove(at(b - w, k));
                st[k].add(v);
            }
            for (int k = 0; k < NG; ++k) put(b, k, st[k].value(minp));
        }
    }

    template <int NG>
    void ewm() const {
        EwmState<W> st[NG];
        for (std::ptrdiff_t b = 0; b < nb; ++b) {
            for (int k = 0; k < NG; ++k) {
                if (b == 0) st[k].start(p.rolling_step, at(0, k));
                else st[k].add(at(b, k));
            }
            for (int k = 0; k < NG; ++k) put(b, k, st[k].weighted);
        }
    }

    // Window extreme of the present values by blocks of the window length:
    // the window ending at i is the suffix of its first block joined with the
    // prefix of its last, each formed once. Of equal values the latest is
    // taken (which tells 0 from -0 as the monotonic queue does). Missing
    // values stand as -inf (max) or +inf (min): infinities count as missing,
    // so no present value equals them, and a window without enough present
    // values is NaN anyway. scratch: 2 * w * W doubles.
    template <int Sign>
    void extreme(int grp, double* scratch) const {
        const double minp = static_cast<double>(p.min_periods);
        const V missing = L::splat(Sign > 0 ? -L::kInf : L::kInf);
        auto value = [&](std::ptrdiff_t b) {
            const V v = at(b, grp);
            return L::select(L::finite(v), v, missing);
        };
        auto pick = [](V earlier, V later) {  // the later wins ties
            return Sign > 0 ? L::select(later >= earlier, later, earlier) : L::select(later <= earlier, later, earlier);
        };
        auto load = [](const double* q) {
            V v;
            __builtin_memcpy(&v, q, sizeof v);
            return v;
        };
        auto store = [](double* q, V v) { __builtin_memcpy(q, &v, sizeof v); };
        double* prev_suffix = scratch;
        double* suffix = scratch + w * W;
        V count = L::splat(0.0);
        for (std::ptrdiff_t start = 0; start < nb; start += w) {
            const std::ptrdiff_t end = start + w < nb ? start + w : nb;
            V run = value(end - 1);
            store(suffix + (end - 1 - start) * W, run);
            for (std::ptrdiff_t j = end - 2; j >= start; --j) {
                run = pick(value(j), run);
                store(suffix + (j - start) * W, run);
            }
            V prefix = missing;
            for (std::ptrdiff_t i = start; i < end; ++i) {
                const V v = at(i, grp);
                prefix = pick(prefix, L::select(L::finite(v), v, missing));
                count += L::ones(L::finite(v));
                if (i >= w) count -= L::ones(L::finite(at(i - w, grp)));
                const std::ptrdiff_t first = i - w + 1;  // window start
                const V ext =
                    first > 0 && first < start ? pick(load(prev_suffix + (first - (start - w)) * W), prefix) : prefix;
                put(i, grp, L::select(count >= minp, ext, L::splat(L::kNaN)));
            }
            double* t = prev_suffix;
            prev_suffix = suffix;
            suffix = t;
        }
    }

    void run(LaneStat stat, double* scratch) const {
        switch (stat) {
            case LaneStat::mean: live <= W ? mean<1>() : mean<kGroups>(); break;
            case LaneStat::ewm: live <= W ? ewm<1>() : ewm<kGroups>(); break;
            case LaneStat::max:
                for (int k = 0; k * W < live; ++k) extreme<1>(k, scratch);
                break;
            case LaneStat::min:
                for (int k = 0; k * W < live; ++k) extreme<-1>(k, scratch);
                break;
        }
    }
};

// The table, kCols columns at a time. scratch: 2 * min(rolling_step, bars + 1)
// * W doubles (max and min only).
template <int W>
void lane_table(LaneStat stat, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out,
                double* scratch) {
    static const double nan_cell = Lanes<W>::kNaN;  // the source of an unused lane
    using D = LaneDriver<W>;
    const std::ptrdiff_t nb = g.bars();
    const std::ptrdiff_t w = p.rolling_step < nb + 1 ? static_cast<std::ptrdiff_t>(p.rolling_step) : nb + 1;
    for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += D::kCols) {
        D d{g, p, {}, {}, static_cast<int>(ncols - j0 < D::kCols ? ncols - j0 : D::kCols), nb, w};
        for (int k = 0; k < D::kCols; ++k) {
            const bool used = k < d.live;
            d.s[k] = used ? df[j0 + k].every(g.start_idx, g.merge_step) : Col{&nan_cell, 0};
            d.o[k] = used ? out + (j0 + k) * g.n : nullptr;
        }
        d.head();
        d.run(stat, scratch);
    }
}

}  // namespace vx::core::rolling
