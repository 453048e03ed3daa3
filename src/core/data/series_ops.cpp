/*
 * Column operations on day tables, with NaN standing for a missing value. Most read a strided
 * input (successive values `stride` apart, so one column of a wider table can be read) and write
 * `n` contiguous outputs. place_on_grid widens a table onto the day's grid, giving the rows its
 * file left out NaN values. fill_missing_on_time fills a day table's NaN cells from a later
 * source's rows of the same time and column; the table overload gathers column pointers for the
 * pointer overload. mark_present and gather_cells map cells through index arrays in which a
 * negative position means absent.
 */
#include "core/data/series_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace vcore::data {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Carries the last non-NaN value forward; outputs before the first present value stay NaN.
void forward_fill(const double* in, int64_t stride, int64_t n, double* out) {
    double last = kNaN;
    for (int64_t i = 0; i < n; ++i) {
        double v = in[i * stride];
        if (!std::isnan(v)) last = v;
        out[i] = last;
    }
}

void running_sum(const double* in, int64_t stride, int64_t n, double* out) {
    // the same additions as a cumulative sum over the values with missing ones read as 0
    double acc = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double v = in[i * stride];
        bool missing = std::isnan(v);
        double x = missing ? 0.0 : v;
        acc = i == 0 ? x : acc + x;
        // A missing value outputs NaN but leaves the sum running: inputs 1, NaN, 2 give 1, NaN, 3.
        out[i] = missing ? kNaN : acc;
    }
}

void funding_hours(const double* next, int64_t stride, const int64_t* ts, int64_t n, bool fill, double* out) {
    double last = kNaN;
    for (int64_t i = 0; i < n; ++i) {
        double v = next[i * stride];
        if (fill) {
            if (!std::isnan(v)) last = v;
            v = last;
        }
        // The time is divided by 1e9 before it is compared with the next value: a `v` 7200 above
        // the scaled time gives 2 hours. A negative gap gives NaN, and a NaN `v` stays NaN because
        // the comparison is false.
        double now = static_cast<double>(ts[i]) / 1e9;
        double h = (v - now) / 3600.0;
        out[i] = h < 0.0 ? kNaN : h;
    }
}

void multiply(const double* in, int64_t stride, int64_t n, double factor, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i * stride] * factor;
}

void divide(const double* in, int64_t stride, int64_t n, double divisor, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i * stride] / divisor;
}

void fill_missing_on_time(NumericTable& day, const NumericTable& later) {
    std::vector<double*> cols(day.names.size());
    for (size_t c = 0; c < cols.size(); ++c) cols[c] = day.column(c);
    fill_missing_on_time(day.ts.data(), day.rows, day.names, cols.data(), later);
}

int64_t place_on_grid(NumericTable& day, const DayGrid& grid) {
    // Returns 0 and leaves the table untouched when the grid is empty, its step is not positive,
    // or the table already has `grid.n` rows or more.
    if (grid.n <= 0 || grid.step <= 0 || day.rows >= grid.n) return 0;
    // per grid point: 1 where the day has its row
    std::vector<char> at(static_cast<size_t>(grid.n), 0);
    for (int64_t r = 0; r < day.rows; ++r) {
        const int64_t t = day.ts[static_cast<size_t>(r)];
        // Every time must be on the grid and strictly above the one before, so each grid point is
        // met at most once and in order, which the merge below relies on.
        if (!grid.holds(t) || (r > 0 && t <= day.ts[static_cast<size_t>(r - 1)])) return 0;
        at[static_cast<size_t>((t - grid.first) / grid.step)] = 1;
    }
    // With `grid.n` 5 and 3 rows, 2 rows are added.
    const int64_t added = grid.n - day.rows;
    std::vector<int64_t> ts(static_cast<size_t>(grid.n));
    std::vector<std::vector<double>> cols(day.cols.size());
    for (auto& c : cols) c.reserve(static_cast<size_t>(grid.n));
    int64_t r = 0;
    for (int64_t g = 0; g < grid.n; ++g) {
        const char a = at[static_cast<size_t>(g)];
        ts[static_cast<size_t>(g)] = grid.first + g * grid.step;
        for (size_t c = 0; c < cols.size(); ++c) cols[c].push_back(a ? day.cols[c][static_cast<size_t>(r)] : kNaN);
        // The table's row advances only where the grid point had a row, so the rows are taken in
        // order.
        r += a;
    }
    day.ts.swap(ts);
    day.cols.swap(cols);
    day.rows = grid.n;
    return added;
}

void fill_missing_on_time(const int64_t* day_ts, int64_t n, const std::vector<std::string>& names,
                          double* const* cols, const NumericTable& later) {
    std::vector<int64_t> src(static_cast<size_t>(n), -1);
    // When the later table's first `n` times equal the day's, row r reads row r. Otherwise a time
    // map is built, and emplace keeps the first row of a repeated time.
    bool same_grid = later.rows >= n && std::equal(day_ts, day_ts + n, later.ts.begin());
    if (same_grid) {
        for (int64_t r = 0; r < n; ++r) src[static_cast<size_t>(r)] = r;
    } else {
        std::unordered_map<int64_t, int64_t> at;
        at.reserve(static_cast<size_t>(later.rows));
        for (int64_t r = 0; r < later.rows; ++r) at.emplace(later.ts[static_cast<size_t>(r)], r);
        for (int64_t r = 0; r < n; ++r) {
            auto it = at.find(day_ts[r]);
            if (it != at.end()) src[static_cast<size_t>(r)] = it->second;
        }
    }
    std::unordered_map<std::string, size_t> later_col;
    for (size_t c = 0; c < later.names.size(); ++c) later_col.emplace(later.names[c], c);
    for (size_t c = 0; c < names.size(); ++c) {
        auto it = later_col.find(names[c]);
        // Columns the later table lacks, or with no destination, are skipped; only NaN cells are
        // overwritten, so values already present stand.
        if (it == later_col.end() || !cols[c]) continue;
        double* d = cols[c];
        const double* l = later.column(it->second);
        for (int64_t r = 0; r < n; ++r) {
            int64_t s = src[static_cast<size_t>(r)];
            if (s >= 0 && std::isnan(d[r])) d[r] = l[s];
        }
    }
}

void mark_present(const TableView& t, const int64_t* row_pos, const int64_t* col_pos, int64_t n_symbols,
                  std::vector<char>& mask) {
    for (int64_t j = 0; j < t.cols; ++j) {
        int64_t s = col_pos[j];
        if (s < 0) continue;
        for (int64_t i = 0; i < t.rows; ++i) {
            int64_t r = row_pos[i];
            // `mask` is laid out row by row, `n_symbols` cells per row.
            if (r >= 0 && !std::isnan(t.at(i, j))) mask[static_cast<size_t>(r * n_symbols + s)] = 1;
        }
    }
}

void gather_cells(const TableView& t, const int64_t* row_of, const int64_t* col_of, const int64_t* kt,
                  const int64_t* ks, int64_t n, double* out) {
    for (int64_t q = 0; q < n; ++q) {
        // A negative row or column position yields NaN.
        int64_t i = row_of[kt[q]];
        int64_t j = col_of[ks[q]];
        out[q] = (i >= 0 && j >= 0) ? t.at(i, j) : kNaN;
    }
}

}  // namespace vcore::data
