/*
 * Computes rolling statistics of columns laid on a grid whose closing rows end bars. Each column's
 * closing-row values are gathered into one sequence per bar, a windowed statistic runs over that
 * sequence, and spread writes each bar's result on its closing row and the open-bar rows that
 * follow it. With interpolation on and bars longer than one row, interpolate_column rewrites the
 * open-bar rows from cdf and each row's bar fraction, then restores the closing rows to the plain
 * values. Standard deviation, correlation and regression are combined from rolling means of
 * operands; the extreme-time and extreme-reference outputs go through row positions of the window
 * extreme.
 */
#include "core/rolling/rolling.h"

#include "core/kernels/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

namespace vx::core::rolling {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Vec = std::vector<double>;

std::ptrdiff_t bar_count(const Grid& g) { return g.bars(); }

std::ptrdiff_t close_row(const Grid& g, std::ptrdiff_t b) { return g.close_row(b); }

// The closing-row sequence of a column.
Vec gather(const Grid& g, Col c) {
    std::ptrdiff_t nb = bar_count(g);
    Vec s(nb);
    for (std::ptrdiff_t b = 0; b < nb; ++b) s[b] = c[close_row(g, b)];
    return s;
}

// The sequence as the window mean, ewm, max, min and quantile see it:
// infinities count as missing values (the extreme-position search and the
// open-bar updates read the values as they are).
Vec finite_only(Vec s) {
    for (double& v : s)
        if (std::isinf(v)) v = kNaN;
    return s;
}

// One value per bar written on its closing row and carried over the rows up
// to the next closing row; NaN before the first closing row.
void spread(const Grid& g, const Vec& r, double* out) {
    // Clamped to n so a first closing row past the end cannot overrun; with no bars every row
    // stays NaN.
    std::ptrdiff_t first = std::min<std::ptrdiff_t>(g.start_idx, g.n);
    for (std::ptrdiff_t i = 0; i < first; ++i) out[i] = kNaN;
    for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(r.size()); ++b) {
        // The open-bar rows [c + 1, e) repeat the last complete bar's value until the next closing
        // row.
        std::ptrdiff_t c = close_row(g, b), e = g.carry_end(b);
        for (std::ptrdiff_t i = c; i < e; ++i) out[i] = r[b];
    }
}

// Rolling mean over a sequence, with the running sums of the reference
// window mean: separate compensations for adding and removing, the count of
// negative values and of repeated equal values.
Vec seq_mean(const Vec& s, int64_t w, int64_t minp) {
    std::ptrdiff_t n = s.size();
    Vec out(n);
    // Adding and removing keep separate Kahan compensation terms, since a single term would mix
    // the rounding of values entering the window with that of values leaving it.
    double sum = 0, comp_add = 0, comp_rem = 0, prev = 0;
    int64_t nobs = 0, neg = 0, same = 0;
    auto add = [&](double v) {
        if (v != v) return;
        ++nobs;
        double y = v - comp_add;
        double t = sum + y;
        comp_add = t - sum - y;
        sum = t;
        // signbit also counts -0.0, so a window of only non-negative values has neg == 0 and can
        // be clamped at 0 below.
        if (std::signbit(v)) ++neg;
        // same is the length of the run of equal present values ending at the latest one. remove
        // never lowers it, so same >= nobs means every present value still in the window equals
        // prev. For example, with w = 3 and 5,5,5,5, same reaches 4 while nobs is 3.
        if (v == prev) ++same;
        else same = 1;
        prev = v;
    };
    auto remove = [&](double v) {
        if (v != v) return;
        --nobs;
        double y = -v - comp_rem;
        double t = sum + y;
        comp_rem = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg;
    };
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::ptrdiff_t st = std::max<std::ptrdiff_t>(0, i - w + 1);
        // A window of 1 (st == i) is rebuilt from scratch on every row, so nothing is ever
        // removed.
        if (i == 0 || st >= i) {  // fresh window
            sum = comp_add = comp_rem = 0;
            nobs = neg = 0;
            prev = s[st];
            same = 0;
            for (std::ptrdiff_t j = st; j <= i; ++j) add(s[j]);
        } else {
            // For w >= 2 this removes exactly s[i - w] once i >= w, and nothing earlier.
            std::ptrdiff_t pst = std::max<std::ptrdiff_t>(0, i - w);
            for (std::ptrdiff_t j = pst; j < st; ++j) remove(s[j]);
            add(s[i]);
        }
        double r = kNaN;
        // The nobs > 0 test keeps min_periods 0 from dividing by zero on a window with no present
        // values.
        if (nobs >= minp && nobs > 0) {
            r = sum / static_cast<double>(nobs);
            // Rounding can push a mean of equal values off that value, or push a one-signed mean
            // across 0. Example: three copies of 0.1 give exactly 0.1 here.
            if (same >= nobs) r = prev;
            else if (neg == 0 && r < 0) r = 0;
            else if (neg == nobs && r > 0) r = 0;
        }
        out[i] = r;
    }
    return out;
}

// Exponentially weighted mean, alpha = 1 / (1 + w), without adjustment.
Vec seq_ewm(const Vec& s, int64_t w) {
    std::ptrdiff_t n = s.size();
    Vec out(n);
    if (n == 0) return out;
    // Example: w = 3 gives alpha = 0.25, and a value following an observed one gets weight 0.25
    // against 0.75.
    double alpha = 1.0 / (1.0 + static_cast<double>(w));
    double old_factor = 1.0 - alpha, new_wt = alpha, old_wt = 1.0;
    double weighted = s[0];
    out[0] = weighted;
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        double cur = s[i];
        bool obs = cur == cur;
        if (weighted == weighted) {
            // old_wt decays once per row and is reset to 1 only after an observation. After one
            // missing row it is 0.5625, so the new value's share becomes 0.25 / 0.8125 ≈ 0.31.
            old_wt *= old_factor;
            if (obs) {
                // An equal value skips the blend so that a constant run stays bit-exact.
                if (weighted != cur) {
                    weighted = old_wt * weighted + new_wt * cur;
                    weighted /= (old_wt + new_wt);
                }
                old_wt = 1.0;
            }
        } else if (obs) {
            // Leading missing values leave weighted NaN; the first observation is taken as is, and
            // min_periods plays no part.
            weighted = cur;
        }
        out[i] = weighted;
    }
    return out;
}

// Rolling max (sign 1) or min (sign -1) of the present values; among equal
// values the latest stays in front.
Vec seq_extreme(const Vec& s, int64_t w, int64_t minp, int sign) {
    std::ptrdiff_t n = s.size();
    Vec out(n);
    std::deque<std::ptrdiff_t> dq;
    int64_t nobs = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double v = s[i];
        if (v == v) {
            ++nobs;
            // Monotonic deque: indices of dominated values are popped, so each index is pushed and
            // popped at most once. The value in front is the window extreme.
            if (sign > 0) while (!dq.empty() && s[dq.back()] <= v) dq.pop_back();
            else while (!dq.empty() && s[dq.back()] >= v) dq.pop_back();
            dq.push_back(i);
        }
        if (i >= w) {
            if (s[i - w] == s[i - w]) --nobs;
        }
        while (!dq.empty() && dq.front() <= i - w) dq.pop_front();
        out[i] = (nobs >= minp && !dq.empty()) ? s[dq.front()] : kNaN;
    }
    return out;
}

// Rolling quantile with linear interpolation over the sorted present values.
Vec seq_quantile(const Vec& s, int64_t w, int64_t minp, double q) {
    std::ptrdiff_t n = s.size();
    Vec out(n);
    Vec sorted;
    // One slot more than the window, because the entering value is inserted before the leaving one
    // is erased.
    sorted.reserve(static_cast<size_t>(std::min<int64_t>(w, n)) + 1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double v = s[i];
        if (v == v) sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
        if (i >= w) {
            double o = s[i - w];
            // lower_bound finds one copy of the leaving value, so duplicates are removed one at a
            // time.
            if (o == o) sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), o));
        }
        int64_t nobs = static_cast<int64_t>(sorted.size());
        double r = kNaN;
        if (nobs >= minp && nobs > 0) {
            if (nobs == 1) {
                r = sorted[0];
            } else {
                // Example: nobs = 5 and q = 0.3 give h = 1.2, so r = sorted[1] + 0.2 * (sorted[2]
                // - sorted[1]). q = 1 lands on an exact index, so sorted[nobs] is never read.
                double h = q * static_cast<double>(nobs - 1);
                int64_t idx = static_cast<int64_t>(h);
                if (static_cast<double>(idx) == h) {
                    r = sorted[idx];
                } else {
                    double lo = sorted[idx], hi = sorted[idx + 1];
                    r = lo + (hi - lo) * (h - static_cast<double>(idx));
                }
            }
        }
        out[i] = r;
    }
    return out;
}

std::vector<int64_t> seq_extreme_position(const Vec& s, int64_t w, int64_t minp, int sign) {
    std::vector<int64_t> pos(s.size());
    // The sequence is passed as a contiguous column (stride 1).
    extreme_position(Col{s.data(), 1}, static_cast<std::ptrdiff_t>(s.size()), w, minp, sign, pos.data());
    return pos;
}

// Row position of the plain extreme per row (-1: none), carried like spread.
std::vector<int64_t> plain_extreme_rows(const Grid& g, const Params& p, Col df, int sign) {
    Vec s = gather(g, df);
    std::vector<int64_t> bp = seq_extreme_position(s, p.rolling_step, p.min_periods, sign);
    // Rows before the first closing row keep -1.
    std::vector<int64_t> rows(g.n, -1);
    for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(s.size()); ++b) {
        std::ptrdiff_t c = close_row(g, b), e = g.carry_end(b);
        // The bar index of the extreme is mapped to that bar's closing row.
        int64_t v = bp[b] >= 0 ? close_row(g, bp[b]) : -1;
        for (std::ptrdiff_t i = c; i < e; ++i) rows[i] = v;
    }
    return rows;
}

bool is_close(const Grid& g, std::ptrdiff_t i) { return g.is_close(i); }

void interp_ewm(const Grid& g, const Params& p, Col cdf, const double* plain, const double* frac, double* out) {
    double alpha = 1.0 / (1.0 + static_cast<double>(p.rolling_step));
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        // The open bar enters with alpha scaled by how much of the bar has elapsed. Example: alpha
        // 0.25 and frac 0.5 give cw = 0.125.
        double cw = alpha * frac[i];
        out[i] = plain[i] * (1.0 - cw) + cdf[i] * cw;
    }
}

void interp_mean(const Grid& g, const Params& p, Col df, Col cdf, const double* plain, const double* frac,
                 double* out) {
    double w = static_cast<double>(p.rolling_step);
    // For bar b, the oldest bar in its w-bar window is b - lag. The open bar replaces that oldest
    // bar in proportion to frac.
    std::ptrdiff_t lag = p.rolling_step - 1;
    double lagged = kNaN;
    std::ptrdiff_t b = -1;
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        if (is_close(g, i)) {
            ++b;
            lagged = b - lag >= 0 ? df[close_row(g, b - lag)] : kNaN;
        }
        // Example: w = 4, plain 10, cdf 14, lagged 6 and frac 0.5 give 10 + 8 * 0.5 / 4 = 11.
        // Before the first closing row b is -1, so lagged is NaN.
        out[i] = (plain[i] * w + (cdf[i] - lagged) * frac[i]) / w;
    }
}

void interp_extreme(const Grid& g, int sign, Col cdf, const double* plain, double* out) {
    double run = kNaN;
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        double v = cdf[i];
        // run is the extreme of the open bar's present values seen so far.
        if (v == v && (run != run || (sign > 0 ? v > run : v < run))) run = v;
        double pl = plain[i];
        // While run is NaN the row takes run itself (NaN). When pl is NaN and run is present, the
        // comparison fails and pl (NaN) is taken.
        bool take = (run != run) || (sign > 0 ? run > pl : run < pl);
        out[i] = take ? run : pl;
        // The reset comes after the closing row's own output, so that row's cdf still counts
        // toward the bar it closes.
        if (is_close(g, i)) run = kNaN;  // a new bar starts after a closing row
    }
}

// The weighted quantile of the window's complete bars and the open bar: the
// rolling weighted-quantile kernel, one column.
void interp_quantile(const Grid& g, const Params& p, Col df, Col cdf, double* out) {
    // Both columns are passed to the kernel as single-column strided views with their own row
    // strides.
    vcore::Strided2<double> d{df.p, g.n, 1, df.stride, 0};
    vcore::Strided2<double> c{cdf.p, g.n, 1, cdf.stride, 0};
    vcore::rolling_weighted_quantile(d, c, g.merge_step, p.rolling_step, p.q, p.min_periods, g.start_idx, out);
}

// Row position of the interpolated extreme's latest change (see header),
// -1 where the interpolated extreme is missing.
std::vector<int64_t> interp_extreme_rows(const Grid& g, const Params& p, Col df, Col cdf, int sign) {
    Vec s = finite_only(gather(g, df));
    Vec plain_ext(g.n), rsm(g.n);
    spread(g, seq_extreme(s, p.rolling_step, p.min_periods, sign), plain_ext.data());
    interp_extreme(g, sign, cdf, plain_ext.data(), rsm.data());
    // The closing rows use the plain extreme, as interpolate_column leaves them.
    for (std::ptrdiff_t b = 0; b < g.bars(); ++b) rsm[g.close_row(b)] = plain_ext[g.close_row(b)];
    std::vector<int64_t> prow = plain_extreme_rows(g, p, df, sign);
    std::vector<int64_t> rows(g.n, -1);
    double filled_prev = kNaN, filled = kNaN;
    int64_t carry = -1;
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        // filled holds the last present interpolated extreme, so missing rows do not count as a
        // change.
        if (rsm[i] == rsm[i]) filled = rsm[i];
        // The difference test also counts a NaN or two equal infinities (inf - inf is NaN) as a
        // change. Example: rsm 5, 5, 7 on open rows 0..2 gives positions 0, 0, 2.
        bool changed = (i == 0) || !(filled - filled_prev == 0);
        filled_prev = filled;
        int64_t x = changed ? i : -1;
        // On a closing row the position comes from the plain search, and carry continues from
        // there.
        if (is_close(g, i)) x = prow[i];
        if (x >= 0) carry = x;
        rows[i] = (rsm[i] == rsm[i]) ? carry : -1;
        if (is_close(g, i)) rows[i] = prow[i];
    }
    return rows;
}

void rows_to_times(const Grid& g, const std::vector<int64_t>& rows, double* out) {
    // Each row gets g.ts at its stored position as a double, or NaN for -1.
    for (std::ptrdiff_t i = 0; i < g.n; ++i) out[i] = rows[i] >= 0 ? static_cast<double>(g.ts[rows[i]]) : kNaN;
}

}  // namespace

void row_fractions(const Grid& g, double dti, double* frac) {
    // An integral dti of at least 1 goes to open_bar_fractions. Any other dti uses the timestamp
    // arithmetic below.
    if (dti >= 1 && dti == std::floor(dti) && dti < 9.2e9) {
        open_bar_fractions(g, static_cast<int64_t>(dti), frac);
        return;
    }
    double m = static_cast<double>(g.merge_step);
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        // Example: ts = 7.5e9, dti = 2.5 and merge_step 4 give nr = 3, r = 3 and frac = 0.75.
        double nr = static_cast<double>(g.ts[i]) / 1e9 / dti;
        double r = std::fmod(nr, m);
        // fmod keeps the dividend's sign, so nr = -1 with m = 4 gives -1 and is shifted to 3.
        if (r != 0 && (r < 0) != (m < 0)) r += m;
        frac[i] = r / m;
    }
}

void extreme_position(Col values, std::ptrdiff_t n, int64_t rolling_step, int64_t min_periods, int sign,
                      int64_t* position) {
    // Window positions are found with a monotonic deque on sign * value. Infinities count as
    // present here; only NaN is skipped.
    std::deque<std::ptrdiff_t> dq;
    int64_t valid = 0;
    double sg = sign;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        position[i] = -1;
        while (!dq.empty() && dq.front() <= i - rolling_step) dq.pop_front();
        double v = values[i];
        if (v == v) {
            ++valid;
            while (!dq.empty() && sg * values[dq.back()] < sg * v) dq.pop_back();
            dq.push_back(i);
        }
        if (i >= rolling_step) {
            double o = values[i - rolling_step];
            if (o == o) --valid;
        }
        if (valid >= min_periods && !dq.empty()) position[i] = dq.front();
    }
}

void plain_column(Stat s, const Grid& g, const Params& p, Col df, double* out) {
    // The time outputs read the raw sequence through plain_extreme_rows, without the finite_only
    // pass.
    if (s == Stat::maxtime || s == Stat::mintime) {
        rows_to_times(g, plain_extreme_rows(g, p, df, s == Stat::maxtime ? 1 : -1), out);
        return;
    }
    Vec seq = finite_only(gather(g, df));
    Vec r;
    switch (s) {
        case Stat::mean: r = seq_mean(seq, p.rolling_step, p.min_periods); break;
        case Stat::ewm: r = seq_ewm(seq, p.rolling_step); break;
        case Stat::max: r = seq_extreme(seq, p.rolling_step, p.min_periods, 1); break;
        case Stat::min: r = seq_extreme(seq, p.rolling_step, p.min_periods, -1); break;
        case Stat::quantile: r = seq_quantile(seq, p.rolling_step, p.min_periods, p.q); break;
        default: break;
    }
    spread(g, r, out);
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
        case Stat::mintime:
            rows_to_times(g, interp_extreme_rows(g, p, df, cdf, s == Stat::maxtime ? 1 : -1), out);
            break;
    }
    // The closing rows hold complete bars, so they always take the plain value, whatever the
    // interpolated branch wrote.
    for (std::ptrdiff_t b = 0; b < g.bars(); ++b) out[g.close_row(b)] = plain[g.close_row(b)];
}

void basic_column(Stat s, const Grid& g, const Params& p, Col df, Col cdf, const double* frac, double* out) {
    // With merge_step 1 every row closes a bar, so there is no open bar to interpolate.
    if (!p.interpolate || g.merge_step == 1) {
        plain_column(s, g, p, df, out);
        return;
    }
    Vec plain(g.n);
    plain_column(s, g, p, df, plain.data());
    interpolate_column(s, g, p, df, cdf, plain.data(), frac, out);
}

namespace {
// Operand of a derived mean: a column or the product of two, missing where
// either masking column is missing.
struct Operand {
    Col a, b;    // b.p null: no product
    Col m1, m2;  // m1.p null: no mask
    double operator()(std::ptrdiff_t i) const {
        if (m1.p) {
            double u = m1[i], v = m2[i];
            if (u != u || v != v) return kNaN;
        }
        double x = a[i];
        // x * x is NaN exactly where x is missing, so the square counts the same rows as x itself.
        return b.p ? x * b[i] : x;
    }
};

bool per_row(const Grid& g, const Params& p) { return p.interpolate && g.merge_step > 1; }

// Rolling mean of an operand (closing rows from `d`, open bar from `c`):
// one value per bar when plain, one per row when interpolated.
Vec operand_mean(const Grid& g, const Params& p, const Operand& d, const Operand& c, const double* frac) {
    std::ptrdiff_t nb = bar_count(g);
    Vec s(nb);
    // Each closing row is read through the operand, so masked rows enter seq_mean as NaN.
    for (std::ptrdiff_t b = 0; b < nb; ++b) s[b] = d(close_row(g, b));
    Vec bars = seq_mean(finite_only(s), p.rolling_step, p.min_periods);
    if (!per_row(g, p)) return bars;
    Vec rows(g.n, kNaN);
    double w = static_cast<double>(p.rolling_step);
    std::ptrdiff_t lag = p.rolling_step - 1;
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        std::ptrdiff_t c0 = close_row(g, b);
        double pl = bars[b];
        rows[c0] = pl;
        // This uses the same lagged replacement as interp_mean, taken from the unfiltered operand
        // sequence.
        double lagged = b - lag >= 0 ? s[b - lag] : kNaN;
        std::ptrdiff_t e = g.carry_end(b);
        for (std::ptrdiff_t r = c0 + 1; r < e; ++r) rows[r] = (pl * w + (c(r) - lagged) * frac[r]) / w;
    }
    return rows;
}

// Writes a per-bar or per-row result to the rows of the table.
void finish(const Grid& g, const Params& p, const Vec& v, double* out) {
    // A per-row result already has one entry per row, while a per-bar result needs spreading.
    if (per_row(g, p)) std::copy(v.begin(), v.end(), out);
    else spread(g, v, out);
}
}  // namespace

void std_column(const Grid& g, const Params& p, Col x, Col cx, const double* frac, double* out) {
    Col none{};
    Vec m1 = operand_mean(g, p, Operand{x, none, none, none}, Operand{cx, none, none, none}, frac);
    Vec m2 = operand_mean(g, p, Operand{x, x, none, none}, Operand{cx, cx, none, none}, frac);
    for (size_t i = 0; i < m1.size(); ++i) {
        // Population variance, E[x²] - E[x]². Example: 1, 2, 3 give 14/3 - 4 ≈ 0.667, so the std
        // is ≈ 0.816.
        double v = m2[i] - m1[i] * m1[i];
        if (v < 0) v = 0;  // rounding on a flat window
        m1[i] = std::sqrt(v);
    }
    finish(g, p, m1, out);
}

namespace {
struct Moments {
    Vec sx, sy, sxx, syy, sxy;
};
Moments pair_moments(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac) {
    Col none{};
    auto mean = [&](Col a, Col b, Col ca, Col cb) {
        // Every mean is masked by both x and y (cx and cy on open rows), so all five moments count
        // the same rows.
        return operand_mean(g, p, Operand{a, b, x, y}, Operand{ca, cb, cx, cy}, frac);
    };
    return Moments{mean(x, none, cx, none), mean(y, none, cy, none), mean(x, x, cx, cx), mean(y, y, cy, cy),
                   mean(x, y, cx, cy)};
}
}  // namespace

void corr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* out) {
    Moments mo = pair_moments(g, p, x, cx, y, cy, frac);
    Vec r(mo.sx.size());
    for (size_t i = 0; i < r.size(); ++i) {
        double cov = mo.sxy[i] - mo.sx[i] * mo.sy[i];
        double vx = mo.sxx[i] - mo.sx[i] * mo.sx[i];
        double vy = mo.syy[i] - mo.sy[i] * mo.sy[i];
        r[i] = (vx > 0 && vy > 0) ? cov / std::sqrt(vx * vy) : kNaN;  // undefined on a flat window
    }
    finish(g, p, r, out);
}

void lr_column(const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy, const double* frac, double* slope,
               double* intercept, double* r2) {
    Moments mo = pair_moments(g, p, x, cx, y, cy, frac);
    size_t n = mo.sx.size();
    Vec sl(n), ic(n), rr(n);
    for (size_t i = 0; i < n; ++i) {
        double cov = mo.sxy[i] - mo.sx[i] * mo.sy[i];
        double vx = mo.sxx[i] - mo.sx[i] * mo.sx[i];
        double vy = mo.syy[i] - mo.sy[i] * mo.sy[i];
        // slope = cov / var(x), and the intercept passes through the means. r2 is the squared
        // correlation, NaN on a flat window.
        sl[i] = cov / vx;
        ic[i] = mo.sy[i] - sl[i] * mo.sx[i];
        rr[i] = (vx > 0 && vy > 0) ? cov * cov / (vx * vy) : kNaN;
    }
    finish(g, p, sl, slope);
    finish(g, p, ic, intercept);
    finish(g, p, rr, r2);
}

void extreme_ref_column(int sign, const Grid& g, const Params& p, Col x, Col cx, Col y, Col cy,
                        const double* frac, double* out) {
    (void)frac;
    // The positions locate y's extreme. The output then reads x at those rows.
    std::vector<int64_t> rows = (p.interpolate && g.merge_step > 1) ? interp_extreme_rows(g, p, y, cy, sign)
                                                                    : plain_extreme_rows(g, p, y, sign);
    for (std::ptrdiff_t i = 0; i < g.n; ++i) {
        int64_t r = rows[i];
        if (r < 0) {
            out[i] = kNaN;
        } else if (p.interpolate && !is_close(g, i)) {
            // On an interpolated open-bar row, the position can fall on an open row, so the
            // open-bar column is read there.
            out[i] = cx[r];
        } else {
            out[i] = x[r];
        }
    }
}

}  // namespace vx::core::rolling
