// The open-bar driver: the plain result on every closing row, and on the rows
// of the open bar that follows it the statistic updated from the open-bar
// column with the elapsed fraction of the bar (see rolling.h).
#include "core/rolling/rolling.h"

#include "core/kernels/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool per_row(const Grid& g, const Params& p) { return p.interpolate && g.merge_step > 1; }

void interp_ewm(const Grid& g, const Params& p, Col cdf, const double* plain, const double* frac, double* out) {
    const double alpha = 1.0 / (1.0 + static_cast<double>(p.rolling_step));
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        const double cw = alpha * frac[i];
        out[i] = plain[i] * (1.0 - cw) + cdf[i] * cw;
    }
}

// (plain * w + (cdf - the window's oldest bar) * f) / w.
void interp_mean(const Grid& g, const Params& p, Col df, Col cdf, const double* plain, const double* frac,
                 double* out) {
    const double w = static_cast<double>(p.rolling_step);
    const std::ptrdiff_t lag = static_cast<std::ptrdiff_t>(std::min<int64_t>(p.rolling_step - 1, g.n));
    const std::ptrdiff_t first = std::min<std::ptrdiff_t>(g.start_idx, g.n);
    for (std::ptrdiff_t i = 0; i < first; ++i) out[i] = (plain[i] * w + (cdf[i] - kNaN) * frac[i]) / w;
    for (std::ptrdiff_t b = 0; b < g.bars(); ++b) {
        const double lagged = b - lag >= 0 ? df[g.close_row(b - lag)] : kNaN;
        for (std::ptrdiff_t i = g.close_row(b), e = g.carry_end(b); i < e; ++i)
            out[i] = (plain[i] * w + (cdf[i] - lagged) * frac[i]) / w;
    }
}

// The running extreme of the open bar against the plain extreme.
void interp_extreme(const Grid& g, int sign, Col cdf, const double* plain, double* out) {
    double run = kNaN;
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        const double v = cdf[i];
        if (v == v && (run != run || (sign > 0 ? v > run : v < run))) run = v;
        const double pl = plain[i];
        const bool take = (run != run) || (sign > 0 ? run > pl : run < pl);
        out[i] = take ? run : pl;
        if (g.is_close(i)) run = kNaN;  // a new bar starts after a closing row
    }
}

// The weighted quantile of the window's complete bars and the open bar: the
// rolling weighted-quantile kernel, one column.
void interp_quantile(const Grid& g, const Params& p, Col df, Col cdf, double* out) {
    const Strided2<double> d{df.p, g.n, 1, df.stride, 0}, c{cdf.p, g.n, 1, cdf.stride, 0};
    kernels::rolling_weighted_quantile(d, c, g.merge_step, p.rolling_step, p.q, p.min_periods, g.start_idx, out);
}

// Rows of the interpolated extreme's latest change (see extreme_rows), from
// the plain extreme of the column.
void interp_rows(const Grid& g, const Params& p, Col df, Col cdf, int sign, const double* plain_ext, int64_t* rows) {
    std::vector<double> rsm(static_cast<std::size_t>(g.n));
    interp_extreme(g, sign, cdf, plain_ext, rsm.data());
    for (std::ptrdiff_t b = 0; b < g.bars(); ++b) rsm[g.close_row(b)] = plain_ext[g.close_row(b)];
    std::vector<int64_t> prow(static_cast<std::size_t>(g.n));
    plain_rows(g, p, df, sign, prow.data());
    double filled_prev = kNaN, filled = kNaN;
    int64_t carry = -1;
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        if (rsm[i] == rsm[i]) filled = rsm[i];
        const bool changed = (i == 0) || !(filled - filled_prev == 0);
        filled_prev = filled;
        const bool close = g.is_close(i);
        int64_t x = changed ? i : -1;
        if (close) x = prow[i];
        if (x >= 0) carry = x;
        rows[i] = close ? prow[i] : (rsm[i] == rsm[i] ? carry : -1);
    }
}

}  // namespace

void row_fractions(const Grid& g, double dti, double* frac) {
    if (dti >= 1 && dti == std::floor(dti) && dti < 9.2e9) {
        open_bar_fractions(g, static_cast<int64_t>(dti), frac);
        return;
    }
    const double m = static_cast<double>(g.merge_step);  // a fractional interval: floating row numbers
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        const double nr = static_cast<double>(g.ts[i]) / 1e9 / dti;
        double r = std::fmod(nr, m);
        if (r != 0 && (r < 0) != (m < 0)) r += m;
        frac[i] = r / m;
    }
}

void extreme_rows(int sign, const Grid& g, const Params& p, Col df, Col cdf, int64_t* rows) {
    if (!per_row(g, p)) {
        plain_rows(g, p, df, sign, rows);
        return;
    }
    std::vector<double> plain_ext(static_cast<std::size_t>(g.n));
    plain_column(sign > 0 ? Stat::max : Stat::min, g, p, df, plain_ext.data());
    interp_rows(g, p, df, cdf, sign, plain_ext.data(), rows);
}

void interpolate_column(Stat s, const Grid& g, const Params& p, Col df, Col cdf, const double* plain,
                        const double* frac, double* out) {
    switch (s) {
        case Stat::ewm: interp_ewm(g, p, cdf, plain, frac, out); break;
        case Stat::mean: interp_mean(g, p, df, cdf, plain, frac, out); break;
        case Stat::max: interp_extreme(g, 1, cdf, plain, out); break;
        case Stat::min: interp_extreme(g, -1, cdf, plain, out); break;
        case Stat::quantile: interp_quantile(g, p, df, cdf, out); break;
        case Stat::maxtime:
        case Stat::mintime: {
            std::vector<int64_t> rows(static_cast<std::size_t>(g.n));
            extreme_rows(s == Stat::maxtime ? 1 : -1, g, p, df, cdf, rows.data());
            rows_to_times(g, rows.data(), out);
            break;
        }
    }
    for (std::ptrdiff_t b = 0; b < g.bars(); ++b) out[g.close_row(b)] = plain[g.close_row(b)];
}

void basic_table(Stat s, const Grid& g, const Params& p, const Col* df, const Col* cdf, std::ptrdiff_t ncols,
                 const double* frac, double* out) {
    if (!per_row(g, p)) {
        plain_table(s, g, p, df, ncols, out);
        return;
    }
    // the plain results of a block of columns at once: the plain driver walks
    // several columns side by side
    constexpr std::ptrdiff_t kBlock = 16;
    const std::ptrdiff_t block = std::min<std::ptrdiff_t>(ncols, kBlock);
    std::vector<double> plain(static_cast<std::size_t>(g.n * block));
    if (s == Stat::maxtime || s == Stat::mintime) {
        // the open-bar rows start from the plain extremes, and give the plain
        // times on closing rows themselves
        const int sign = s == Stat::maxtime ? 1 : -1;
        std::vector<int64_t> rows(static_cast<std::size_t>(g.n));
        for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += block) {
            const std::ptrdiff_t w = std::min<std::ptrdiff_t>(block, ncols - j0);
            plain_table(sign > 0 ? Stat::max : Stat::min, g, p, df + j0, w, plain.data());
            for (std::ptrdiff_t k = 0; k < w; ++k) {
                interp_rows(g, p, df[j0 + k], cdf[j0 + k], sign, plain.data() + k * g.n, rows.data());
                rows_to_times(g, rows.data(), out + (j0 + k) * g.n);
            }
        }
        return;
    }
    for (std::ptrdiff_t j0 = 0; j0 < ncols; j0 += block) {
        const std::ptrdiff_t w = std::min<std::ptrdiff_t>(block, ncols - j0);
        plain_table(s, g, p, df + j0, w, plain.data());
        for (std::ptrdiff_t k = 0; k < w; ++k)
            interpolate_column(s, g, p, df[j0 + k], cdf[j0 + k], plain.data() + k * g.n, frac, out + (j0 + k) * g.n);
    }
}

void basic_column(Stat s, const Grid& g, const Params& p, Col df, Col cdf, const double* frac, double* out) {
    basic_table(s, g, p, &df, &cdf, 1, frac, out);
}

}  // namespace vx::core::rolling
