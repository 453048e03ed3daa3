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
        if ((b < 0) != (m < 0)) m += b;
    } else {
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
    return std::isnan(d) ? 0.0 : 10000.0 * d;
}

std::vector<std::ptrdiff_t> closing_rows(const uint8_t* boundary, std::ptrdiff_t n) {
    std::vector<std::ptrdiff_t> rows;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (boundary[i]) rows.push_back(i);
    return rows;
}

// 10000 |d log price| between consecutive closing rows, the first 0.
std::vector<double> bar_moves(const double* lp, const std::vector<std::ptrdiff_t>& rows) {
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
        boundary[i] = static_cast<int64_t>(floor_mod(s, m)) == 0;
        interval_num[i] = static_cast<int64_t>((s - 1.0) / m);
    }
}

void fill_in_bar(ColD price, const int64_t* interval_num, std::ptrdiff_t n, double* filled, uint8_t* valid) {
    double last = kNaN;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (i > 0 && interval_num[i] != interval_num[i - 1]) last = kNaN;
        const double v = price[i];
        if (std::isnan(v)) filled[i] = last;
        else filled[i] = last = v;
        valid[i] = std::isfinite(filled[i]);
    }
}

void fill_forward_backward(double* x, std::ptrdiff_t n) {
    forward_fill(x, n);
    double next = kNaN;
    for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
        if (std::isnan(x[i])) x[i] = next;
        else next = x[i];
    }
}

void cumulate_filled(ColD x, std::ptrdiff_t n, double* out) {
    double acc = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        const bool miss = std::isnan(v);
        acc = i == 0 ? (miss ? 0.0 : v) : acc + (miss ? 0.0 : v);
        out[i] = miss ? kNaN : acc;
    }
    forward_fill(out, n);
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (std::isnan(out[i])) out[i] = 0.0;
}

void range_clock(const double* lp, const uint8_t* valid, const uint8_t* boundary, std::ptrdiff_t n, double* out) {
    const std::vector<std::ptrdiff_t> rows = closing_rows(boundary, n);
    const std::vector<double> raw = bar_moves(lp, rows);
    std::vector<double> cum(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) cum[k] = k == 0 ? raw[0] : cum[k - 1] + raw[k];
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = kNaN;
    if (!rows.empty()) {
        // linear interpolation by row position, as np.interp computes it
        for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
            const double x0 = static_cast<double>(rows[k]), x1 = static_cast<double>(rows[k + 1]);
            const double slope = (cum[k + 1] - cum[k]) / (x1 - x0);
            out[rows[k]] = cum[k];
            for (std::ptrdiff_t r = rows[k] + 1; r < rows[k + 1]; ++r)
                out[r] = slope * (static_cast<double>(r) - x0) + cum[k];
        }
        for (std::ptrdiff_t r = rows.back(); r < n; ++r) out[r] = cum.back();
    }
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (!valid[i]) out[i] = kNaN;
    forward_fill(out, n);
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (std::isnan(out[i])) out[i] = 0.0;
}

void weighted_range_clock(const double* lp, const uint8_t* boundary, const int64_t* interval_num, std::ptrdiff_t n,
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
            if (comp != comp) comp = 0.0;
            sum = t;
        }
        for (std::ptrdiff_t i = b; i < e; ++i) {
            while (k < rows.size() && rows[k] < i) ++k;
            const double bar = k < rows.size() ? raw[k] : 0.0;
            double w = inner[i] / sum;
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
        if (!boundary[i]) continue;
        const bool missing = !valid[i];
        if (missing && !in_run) start = ts[i];
        if (!missing && in_run) out.emplace_back(start, prev);
        in_run = missing;
        prev = ts[i];
    }
    if (in_run) out.emplace_back(start, prev);
    return out;
}

void funding_instants(ColD rate, ColD funding_time, std::ptrdiff_t n, std::vector<std::ptrdiff_t>& rows,
                      std::vector<double>& one_plus, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = kNaN;
        if (funding_time[i] == 0.0 && !std::isnan(rate[i])) {
            rows.push_back(i);
            one_plus.push_back(1.0 + rate[i]);
        }
    }
}

}  // namespace vx::core::labels
