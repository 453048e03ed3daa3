// The rolling weighted quantile in its straightforward compiled form, for the
// benchmark only: every row's window is gathered and insertion-sorted from
// scratch, sums run in plain order. Built by bench_rolling_weighted_quantile.py.
#include <cmath>
#include <cstdint>
#include <vector>

// Insertion-sorts the non-NaN values of v by value into sv, carrying each weight along in sw, so
// sv and sw must have room for n entries. It then finds the value at weighted position q by linear
// interpolation over the cumulative weights.
static double wq(const double* v, const double* w, int n, double q, double* sv, double* sw) {
    int m = 0;
    for (int j = 0; j < n; ++j) {
        if (std::isnan(v[j])) continue;
        int k = m++;
        while (k > 0 && sv[k - 1] > v[j]) {
            sv[k] = sv[k - 1];
            sw[k] = sw[k - 1];
            --k;
        }
        sv[k] = v[j];
        sw[k] = w[j];
    }
    if (m == 0) return NAN;
    if (q == 0) return sv[0];
    if (q == 1) return sv[m - 1];
    double total = 0;
    for (int k = 0; k < m; ++k) total = total + sw[k];
    // The target starts from (1 - q) * sw[0] rather than 0. For example, with q = 0.5 and sw =
    // {0.25, 1, 1, 0.75}, target = 0.125 + 1.5 = 1.625. The cumulative sum first exceeds it at k =
    // 2 (cur 2.25, prev 1.25), giving sv[1] + (sv[2] - sv[1]) * 0.375.
    double target = (1 - q) * sw[0] + total * q, prev = 0;
    for (int k = 0; k < m; ++k) {
        double cur = prev + sw[k];
        if (cur > target) return k == 0 ? sv[0] : sv[k - 1] + (sv[k] - sv[k - 1]) * ((target - prev) / (cur - prev));
        prev = cur;
    }
    return sv[m - 1];
}

// df, cdf, out: column-major n_rows x n_cols.
extern "C" void rolling_wq(const double* df, const double* cdf, int64_t n_rows, int64_t n_cols, int m, int r, double q,
                           int min_periods, int start, double* out) {
    // The r + 1 slots hold up to r closed-bar values plus the open row's value.
    std::vector<double> vb(r + 1), wb(r + 1), sv(r + 1), sw(r + 1);
    for (int64_t i = 0; i < n_rows * n_cols; ++i) out[i] = NAN;
    // This counts the bar-closing rows start, start + m, … below n_rows. For example, n_rows 10, m
    // 3, start 1 gives 11 / 3 = 3 bars, at rows 1, 4 and 7.
    int64_t n_bars = (n_rows + m - start - 1) / m;
    for (int64_t c = 0; c < n_cols; ++c) {
        const double* d = df + c * n_rows;
        const double* cd = cdf + c * n_rows;
        for (int64_t b = min_periods - 1; b < n_bars; ++b) {
            int64_t lo = b - r + 1 > 0 ? b - r + 1 : 0;
            int e = 0, cnt = 0;
            for (int64_t k = lo; k <= b; ++k) {
                vb[e] = d[start + m * k];
                cnt += !std::isnan(vb[e]);
                ++e;
            }
            // With m == 1 every row closes a bar, so no row lies between closes and the output
            // stays NaN.
            if (cnt < min_periods || m == 1) continue;
            for (int i = 1; i < m; ++i) {
                int64_t row = start + m * b + i;
                if (row >= n_rows) break;
                double p = cd[row];
                if (std::isnan(p)) continue;
                vb[e] = p;
                // The oldest bar's weight falls as i / m grows while the open row's weight rises.
                // The bars in between keep weight 1.
                wb[0] = 1 - (double)i / m;
                for (int k = 1; k < e; ++k) wb[k] = 1;
                wb[e] = (double)i / m;
                out[c * n_rows + row] = wq(vb.data(), wb.data(), e + 1, q, sv.data(), sw.data());
            }
        }
    }
}
