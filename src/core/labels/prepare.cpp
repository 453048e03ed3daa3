/*
 * Prepares a day's per-row price path for labelling: the bar grid and in-bar fill give validity,
 * the fills repair the log price, and three clocks measure elapsed movement. Each routine is a
 * single linear pass over one column. The range clocks depend on the boundary and bar numbers from
 * bar_grid, and missing_segments needs valid from fill_in_bar.
 */
#include "core/labels/prepare.h"

#include <cmath>
#include <limits>

namespace vx::core::labels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Floor modulo of doubles (the sign follows the divisor).
double floor_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0.0) {
        // A nonzero remainder whose sign differs from the divisor is shifted by one divisor. For
        // example, fmod(-1, 3) = -1 becomes 2.
        if ((b < 0) != (m < 0)) m += b;
    } else {
        // A zero remainder takes the divisor's sign.
        m = std::copysign(0.0, b);
    }
    return m;
}

void forward_fill(double* x, std::ptrdiff_t n) {
    double last = kNaN;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) x[i] = last;
        else last = x[i];
    }
}

// 10000 |a - b|, a missing difference 0.
double bp_move(double a, double b) {
    double d = std::fabs(a - b);
    // The NaN check also covers inf - inf.
    return std::isnan(d) ? 0.0 : 10000.0 * d;
}

std::vector<std::ptrdiff_t> closing_rows(const uint8_t* boundary, std::ptrdiff_t n) {
    std::vector<std::ptrdiff_t> rows;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (boundary[i]) rows.push_back(i);
    return rows;
}

// 10000 |d log price| between consecutive closing rows, the first 0.
std::vector<double> bar_moves(ColD lp, const std::vector<std::ptrdiff_t>& rows) {
    std::vector<double> raw(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) raw[k] = k == 0 ? 0.0 : bp_move(lp[rows[k]], lp[rows[k - 1]]);
    return raw;
}

}  // namespace

void bar_grid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, double dti, uint8_t* boundary,
              int64_t* interval_num) {
    const double m = static_cast<double>(merge_step);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(ts[i]) / 1e9 / dti;
        // For example, with merge_step 3, s = 4, 5, 6 all get bar number 1, and only s = 6 (mod 0)
        // closes it. s = 7 starts bar 2.
        boundary[i] = static_cast<int64_t>(floor_mod(s, m)) == 0;
        interval_num[i] = static_cast<int64_t>((s - 1.0) / m);
    }
}

void fill_in_bar(ColD price, const int64_t* interval_num, std::ptrdiff_t n, double* filled, uint8_t* valid) {
    double last = kNaN;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // The carried price is dropped at each change of bar number, so a fill never crosses into
        // another bar.
        if (i > 0 && interval_num[i] != interval_num[i - 1]) last = kNaN;
        const double v = price[i];
        if (std::isnan(v)) filled[i] = last;
        else filled[i] = last = v;
        // isfinite also marks infinite prices as invalid.
        valid[i] = std::isfinite(filled[i]);
    }
}

void fill_forward_backward(double* x, std::ptrdiff_t n) {
    // after the forward fill only the rows before the first value are missing
    forward_fill(x, n);
    std::ptrdiff_t first = 0;
    while (first < n && std::isnan(x[first])) ++first;
    // An all-missing column leaves first == n and stays missing.
    for (std::ptrdiff_t i = 0; i < first && first < n; ++i) x[i] = x[first];
}

void cumulate_filled(ColD x, std::ptrdiff_t n, double* out) {
    double acc = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        const bool miss = std::isnan(v);
        // A missing term leaves acc unchanged. For example, NaN, 2, NaN, 3 gives out NaN, 2, NaN,
        // 5, then 2, 2, 5 after the forward fill and 0 in the first row.
        acc = i == 0 ? (miss ? 0.0 : v) : acc + (miss ? 0.0 : v);
        out[i] = miss ? kNaN : acc;
    }
    forward_fill(out, n);
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (std::isnan(out[i])) out[i] = 0.0;
}

void range_clock(ColD lp, ColB valid, const uint8_t* boundary, std::ptrdiff_t n, double* out) {
    // One pass: the rows up to each closing row are written when it is reached
    // (interpolated as np.interp does), emptied where the price is not valid,
    // forward filled, and 0 where nothing came before.
    double carried = kNaN;
    auto emit = [&](std::ptrdiff_t r, double v) {
        // A row that is invalid or has no value repeats the last accepted value. carried advances
        // only on accepted rows.
        if (!valid[r] || std::isnan(v)) v = carried;
        else carried = v;
        out[r] = std::isnan(v) ? 0.0 : v;
    };
    std::ptrdiff_t prev = -1;  // the last closing row
    double cum = 0.0;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        if (!boundary[r]) continue;
        if (prev < 0) {
            // Rows before the first closing row have no clock value yet, so they repeat carried or
            // become 0.
            for (std::ptrdiff_t q = 0; q < r; ++q) emit(q, kNaN);
            cum = 0.0;
        } else {
            const double next = cum + bp_move(lp[r], lp[prev]);
            const double x0 = static_cast<double>(prev);
            const double slope = (next - cum) / (static_cast<double>(r) - x0);
            // For example, prev = 2 with cum 10 and r = 5 with next 16 give a slope of 2, so rows
            // 3 and 4 get 12 and 14.
            for (std::ptrdiff_t q = prev + 1; q < r; ++q) emit(q, slope * (static_cast<double>(q) - x0) + cum);
            cum = next;
        }
        emit(r, cum);
        prev = r;
    }
    // After the last closing row, rows keep its sum. With no closing row at all, every row ends at
    // 0.
    for (std::ptrdiff_t q = prev + 1; q < n; ++q) emit(q, prev < 0 ? kNaN : cum);
}

void weighted_range_clock(ColD lp, const uint8_t* boundary, const int64_t* interval_num, std::ptrdiff_t n,
                          double* out) {
    const std::vector<std::ptrdiff_t> rows = closing_rows(boundary, n);
    const std::vector<double> raw = bar_moves(lp, rows);
    std::vector<double> inner(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) inner[i] = i == 0 ? 0.0 : bp_move(lp[i], lp[i - 1]);
    double acc = 0.0;
    std::size_t k = 0;  // the closing row at or after row i
    for (std::ptrdiff_t b = 0; b < n;) {
        std::ptrdiff_t e = b;
        while (e < n && interval_num[e] == interval_num[b]) ++e;
        // compensated sum of the bar's inner moves
        double sum = 0.0, comp = 0.0;
        for (std::ptrdiff_t i = b; i < e; ++i) {
            const double y = inner[i] - comp;
            const double t = sum + y;
            comp = t - sum - y;
            // A NaN compensation, for example from infinite terms, is reset so it does not spread.
            if (comp != comp) comp = 0.0;
            sum = t;
        }
        for (std::ptrdiff_t i = b; i < e; ++i) {
            while (k < rows.size() && rows[k] < i) ++k;
            // Each row takes the move of the first closing row at or after it. Rows past the last
            // closing row get 0.
            const double bar = k < rows.size() ? raw[k] : 0.0;
            double w = inner[i] / sum;
            // A zero bar sum gives 0 / 0, which becomes a zero weight. For example, inner moves 1
            // and 3 with a bar move of 8 become steps 2 and 6.
            if (std::isnan(w)) w = 0.0;
            const double step = w * bar;
            const bool miss = std::isnan(step);  // a running sum skips missing terms
            acc = i == 0 ? (miss ? 0.0 : step) : acc + (miss ? 0.0 : step);
            out[i] = miss ? kNaN : acc;
        }
        b = e;
    }
}

void inner_move_clock(ColD move, std::ptrdiff_t n, double* out) {
    double last = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = 10000.0 * move[i];
        // Leading missing rows keep the initial 0, and later gaps repeat the last value.
        if (!std::isnan(v)) last = v;
        out[i] = last;
    }
}

std::vector<std::pair<int64_t, int64_t>> missing_segments(const int64_t* ts, ColB valid, const uint8_t* boundary,
                                                          std::ptrdiff_t n) {
    std::vector<std::pair<int64_t, int64_t>> out;
    bool in_run = false;
    int64_t start = 0, prev = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // Only closing rows are examined. prev holds the time of the last closing row seen, so a
        // run ends at its final missing closing row.
        if (!boundary[i]) continue;
        const bool missing = !valid[i];
        if (missing && !in_run) start = ts[i];
        if (!missing && in_run) out.emplace_back(start, prev);
        in_run = missing;
        prev = ts[i];
    }
    // A run still open at the end is closed at the last closing row.
    if (in_run) out.emplace_back(start, prev);
    return out;
}

void funding_instants(ColD rate, ColD funding_time, std::ptrdiff_t n, std::vector<std::ptrdiff_t>& rows,
                      std::vector<double>& one_plus, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = kNaN;
        // Only an exact zero funding time with a present rate counts as an instant.
        if (funding_time[i] == 0.0 && !std::isnan(rate[i])) {
            rows.push_back(i);
            one_plus.push_back(1.0 + rate[i]);
        }
    }
}

}  // namespace vx::core::labels
