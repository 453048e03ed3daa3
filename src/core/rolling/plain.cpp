// The plain driver: walks the closing rows of the grid, feeds the window
// state of the statistic and writes each bar's result on its closing row and
// the rows of the following open bar. Mean, ewm, max and min walk four
// columns at once (lanes.h); quantile and the extreme positions one column.
#include "core/rolling/rolling.h"

#include "core/rolling/states.h"

#include <algorithm>
#include <cmath>

namespace vx::core::rolling {

namespace {

using lanes::kGroups;
using lanes::kLanes;
using lanes::V;

constexpr double kNaN = lanes::kNaN;
const double kNaNCell = kNaN;  // the source of an unused lane

// Up to kCols closing-row sequences read side by side, group by group.
struct Source {
    Col s[lanes::kCols];
    V at(std::ptrdiff_t b, int g) const { return V{s[2 * g][b], s[2 * g + 1][b]}; }
};

// Writes one value per bar and column on the bar's closing row and the rows
// of the next bar (grid.carry_end); NaN before the first closing row.
struct Sink {
    const Grid& g;
    double* o[lanes::kCols];
    int live;

    void head() const {
        const std::ptrdiff_t first = std::min<std::ptrdiff_t>(g.start_idx, g.n);
        for (int k = 0; k < live; ++k) std::fill(o[k], o[k] + first, kNaN);
        if (g.bars() == 0)
            for (int k = 0; k < live; ++k) std::fill(o[k] + first, o[k] + g.n, kNaN);
    }
    void put(std::ptrdiff_t b, int grp, V r) const {
        for (int l = 0; l < kLanes; ++l) {
            const int k = grp * kLanes + l;
            if (k >= live) return;
            if (g.merge_step == 1) o[k][g.start_idx + b] = r[l];
            else std::fill(o[k] + g.close_row(b), o[k] + g.carry_end(b), r[l]);
        }
    }
};

void mean_lanes(const Grid& g, const Params& p, const Source& src, const Sink& out) {
    const std::ptrdiff_t nb = g.bars(), w = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step, nb + 1));
    const double minp = static_cast<double>(p.min_periods);
    MeanState st[kGroups];
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        for (int k = 0; k < kGroups; ++k) {
            const V v = src.at(b, k);
            if (b == 0 || w == 1) st[k].reset(v);
            else if (b >= w) st[k].remove(src.at(b - w, k));
            st[k].add(v);
        }
        for (int k = 0; k < kGroups; ++k) out.put(b, k, st[k].value(minp));
    }
}

// The population std from the rolling means of x and x * x.
void std_lanes(const Grid& g, const Params& p, const Source& src, const Sink& out) {
    const std::ptrdiff_t nb = g.bars(), w = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step, nb + 1));
    const double minp = static_cast<double>(p.min_periods);
    MeanState m1[kGroups], m2[kGroups];
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        for (int k = 0; k < kGroups; ++k) {
            const V v = src.at(b, k);
            if (b == 0 || w == 1) {
                m1[k].reset(v);
                m2[k].reset(v * v);
            } else if (b >= w) {
                const V o = src.at(b - w, k);
                m1[k].remove(o);
                m2[k].remove(o * o);
            }
            m1[k].add(v);
            m2[k].add(v * v);
        }
        for (int k = 0; k < kGroups; ++k) {
            const V a = m1[k].value(minp);
            V var = m2[k].value(minp) - a * a;
            var = lanes::select(var < lanes::splat(0.0), lanes::splat(0.0), var);  // rounding on a flat window
            out.put(b, k, lanes::sqrt(var));
        }
    }
}

void ewm_lanes(const Grid& g, const Params& p, const Source& src, const Sink& out) {
    const std::ptrdiff_t nb = g.bars();
    std::vector<EwmState> st(kGroups, EwmState(p.rolling_step));
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        for (int k = 0; k < kGroups; ++k) {
            if (b == 0) st[k].first(src.at(0, k));
            else st[k].add(src.at(b, k));
        }
        for (int k = 0; k < kGroups; ++k) out.put(b, k, st[k].weighted);
    }
}

// Window extreme of the present values by blocks of the window length: the
// window ending at i is the suffix of its first block joined with the prefix
// of its last, each formed once. Of equal values the latest is taken (which
// tells 0 from -0 as the monotonic queue does). Missing values stand as -inf
// (max) or +inf (min): infinities count as missing, so no present value
// equals them, and a window without enough present values is NaN anyway.
template <int Sign>
void extreme_lanes(const Grid& g, const Params& p, const Source& src, int grp, const Sink& out,
                   std::vector<V>& scratch) {
    const std::ptrdiff_t nb = g.bars(), w = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step, nb + 1));
    if (nb == 0) return;
    const double minp = static_cast<double>(p.min_periods);
    const V missing = lanes::splat(Sign > 0 ? -lanes::kInf : lanes::kInf);
    auto value = [&](std::ptrdiff_t b) {
        const V v = src.at(b, grp);
        return lanes::select(lanes::finite(v), v, missing);
    };
    // later wins ties: pick(earlier, later)
    auto pick = [](V earlier, V later) {
        return Sign > 0 ? lanes::select(later >= earlier, later, earlier)
                        : lanes::select(later <= earlier, later, earlier);
    };
    scratch.resize(2 * static_cast<std::size_t>(w));
    V* prev_suffix = scratch.data();
    V* suffix = prev_suffix + w;
    V count = lanes::splat(0.0);
    for (std::ptrdiff_t start = 0; start < nb; start += w) {
        const std::ptrdiff_t end = std::min(start + w, nb);
        suffix[end - 1 - start] = value(end - 1);
        for (std::ptrdiff_t j = end - 2; j >= start; --j) suffix[j - start] = pick(value(j), suffix[j + 1 - start]);
        V prefix = missing;
        for (std::ptrdiff_t i = start; i < end; ++i) {
            const V v = src.at(i, grp);
            prefix = pick(prefix, lanes::select(lanes::finite(v), v, missing));
            count += lanes::ones(lanes::finite(v));
            if (i >= w) count -= lanes::ones(lanes::finite(src.at(i - w, grp)));
            const std::ptrdiff_t first = i - w + 1;  // window start
            const V ext = first > 0 && first < start ? pick(prev_suffix[first - (start - w)], prefix) : prefix;
            out.put(i, grp, lanes::select(count >= minp, ext, lanes::splat(kNaN)));
        }
        std::swap(prev_suffix, suffix);
    }
}

void quantile_column(const Grid& g, const Params& p, Col s, const Sink& out) {
    const std::ptrdiff_t nb = g.bars();
    SortedBuffer buf(static_cast<std::size_t>(std::min<int64_t>(p.rolling_step, nb)));
    auto present = [](double v) { return std::isfinite(v); };
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        const double v = s[b];
        if (present(v)) buf.add(v);
        if (b >= p.rolling_step) {
            const double o = s[b - p.rolling_step];
            if (present(o)) buf.remove(o);
        }
        const auto k = static_cast<int64_t>(buf.size());
        const double r = k >= p.min_periods && k > 0 ? buf.quantile(p.q) : kNaN;
        out.put(b, 0, V{r, r});
    }
}

}  // namespace

void extreme_position(Col values, std::ptrdiff_t n, int64_t rolling_step, int64_t min_periods, int sign,
                      int64_t* position) {
    ExtremeQueue dq(static_cast<std::size_t>(std::min<int64_t>(rolling_step, n)), sign, true);
    int64_t valid = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        position[i] = -1;
        dq.drop(i - rolling_step);
        const double v = values[i];
        if (v == v) {
            ++valid;
            dq.push(i, v);
        }
        if (i >= rolling_step) {
            const double o = values[i - rolling_step];
            if (o == o) --valid;
        }
        if (valid >= min_periods && !dq.empty()) position[i] = dq.front();
    }
}

void plain_rows(const Grid& g, const Params& p, Col df, int sign, int64_t* rows) {
    const std::ptrdiff_t nb = g.bars();
    std::vector<int64_t> bp(static_cast<std::size_t>(nb));
    extreme_position(df.every(g.start_idx, g.merge_step), nb, p.rolling_step, p.min_periods, sign, bp.data());
    std::fill(rows, rows + std::min<std::ptrdiff_t>(g.start_idx, g.n), -1);
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        const int64_t v = bp[b] >= 0 ? g.close_row(bp[b]) : -1;
        std::fill(rows + g.close_row(b), rows + g.carry_end(b), v);
    }
}

void rows_to_times(const Grid& g, const int64_t* rows, double* out) {
    for (std::ptrdiff_t i = 0; i < g.n; ++i) out[i] = rows[i] >= 0 ? static_cast<double>(g.ts[rows[i]]) : kNaN;
}

namespace {
// Calls fn(j0, src, sink) for every kCols columns of the table from j0 on.
template <class Fn>
void by_groups(const Grid& g, const Col* df, std::ptrdiff_t ncols, double* out, Fn fn) {
    for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += lanes::kCols) {
        const int live = static_cast<int>(std::min<std::ptrdiff_t>(lanes::kCols, ncols - j0));
        Source src;
        Sink sink{g, {}, live};
        for (int k = 0; k < lanes::kCols; ++k) {
            const bool used = k < live;
            src.s[k] = used ? df[j0 + k].every(g.start_idx, g.merge_step) : Col{&kNaNCell, 0};
            sink.o[k] = used ? out + (j0 + k) * g.n : nullptr;
        }
        sink.head();
        fn(j0, src, sink);
    }
}
}  // namespace

void plain_std_table(const Grid& g, const Params& p, const Col* x, std::ptrdiff_t ncols, double* out) {
    by_groups(g, x, ncols, out, [&](std::ptrdiff_t, const Source& src, const Sink& sink) { std_lanes(g, p, src, sink); });
}

void plain_table(Stat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out) {
    std::vector<V> scratch;
    std::vector<int64_t> rows;
    by_groups(g, df, ncols, out, [&](std::ptrdiff_t j0, const Source& src, const Sink& sink) {
        const int live = sink.live;
        switch (s) {
            case Stat::mean: mean_lanes(g, p, src, sink); break;
            case Stat::ewm: ewm_lanes(g, p, src, sink); break;
            case Stat::max:
                for (int k = 0; k * kLanes < live; ++k) extreme_lanes<1>(g, p, src, k, sink, scratch);
                break;
            case Stat::min:
                for (int k = 0; k * kLanes < live; ++k) extreme_lanes<-1>(g, p, src, k, sink, scratch);
                break;
            case Stat::quantile:
                for (int k = 0; k < live; ++k) {
                    Sink one{g, {sink.o[k]}, 1};
                    quantile_column(g, p, src.s[k], one);
                }
                break;
            case Stat::maxtime:
            case Stat::mintime:
                rows.resize(static_cast<std::size_t>(g.n));
                for (int k = 0; k < live; ++k) {
                    plain_rows(g, p, df[j0 + k], s == Stat::maxtime ? 1 : -1, rows.data());
                    rows_to_times(g, rows.data(), sink.o[k]);
                }
                break;
        }
    });
}

void plain_column(Stat s, const Grid& g, const Params& p, Col df, double* out) { plain_table(s, g, p, &df, 1, out); }

}  // namespace vx::core::rolling
