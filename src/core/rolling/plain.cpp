// The plain driver: walks the closing rows of the grid, feeds the window
// state of the statistic and writes each bar's result on its closing row and
// the rows of the following open bar. Mean, ewm, max and min walk
// several columns at once (plain_lanes.h); quantile and the extreme positions
// one column.
#include "core/rolling/rolling.h"

#include "core/kernels/sorted_window.h"
#include "core/rolling/plain_lanes.h"
#include "core/rolling/states.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes one value per bar on its closing row and the open bar's rows.
struct Sink {
    const Grid& g;
    double* o;
    void put(std::ptrdiff_t b, double r) const { std::fill(o + g.close_row(b), o + g.carry_end(b), r); }
};

void quantile_column(const Grid& g, const Params& p, Col s, const Sink& out) {
    std::fill(out.o, out.o + (g.bars() == 0 ? g.n : std::min<std::ptrdiff_t>(g.start_idx, g.n)), kNaN);
    const std::ptrdiff_t nb = g.bars();
    kernels::SortedWindow buf(static_cast<std::size_t>(std::min<int64_t>(p.rolling_step, nb)));
    auto present = [](double v) { return std::isfinite(v); };
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        if (b >= p.rolling_step) {  // the oldest bar leaves before the new one enters
            const double o = s[b - p.rolling_step];
            if (present(o)) buf.erase(o, b - p.rolling_step);
        }
        const double v = s[b];
        if (present(v)) buf.insert(v, b);
        const auto k = static_cast<int64_t>(buf.n);
        const double r = k >= p.min_periods && k > 0 ? buf.linear_quantile(p.q) : kNaN;
        out.put(b, r);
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

// Mean, ewm, max, min: the AVX2 lanes where the processor has them.
void lanes(LaneStat stat, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out) {
    if (lane_table_avx2(stat, g, p, df, ncols, out)) return;
    const std::ptrdiff_t w = std::min<std::ptrdiff_t>(p.rolling_step, g.bars() + 1);
    std::vector<double> scratch(stat == LaneStat::max || stat == LaneStat::min ? 2 * w * 2 : 0);
    lane_table<2>(stat, g, p, df, ncols, out, scratch.data());
}

void plain_table(Stat s, const Grid& g, const Params& p, const Col* df, std::ptrdiff_t ncols, double* out) {
    switch (s) {
        case Stat::mean: return lanes(LaneStat::mean, g, p, df, ncols, out);
        case Stat::ewm: return lanes(LaneStat::ewm, g, p, df, ncols, out);
        case Stat::max: return lanes(LaneStat::max, g, p, df, ncols, out);
        case Stat::min: return lanes(LaneStat::min, g, p, df, ncols, out);
        case Stat::quantile:
            for (std::ptrdiff_t j = 0; j < ncols; ++j)
                quantile_column(g, p, df[j].every(g.start_idx, g.merge_step), Sink{g, out + j * g.n});
            return;
        case Stat::maxtime:
        case Stat::mintime: {
            std::vector<int64_t> rows(static_cast<std::size_t>(g.n));
            for (std::ptrdiff_t j = 0; j < ncols; ++j) {
                plain_rows(g, p, df[j], s == Stat::maxtime ? 1 : -1, rows.data());
                rows_to_times(g, rows.data(), out + j * g.n);
            }
            return;
        }
    }
}

void plain_column(Stat s, const Grid& g, const Params& p, Col df, double* out) { plain_table(s, g, p, &df, 1, out); }

}  // namespace vx::core::rolling
