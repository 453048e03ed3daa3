// The bar grid of one table: which rows close a merged bar, how many bars the
// table closes and how far every row is into its open bar. Everything here is
// computed once per table, in integers, from the row times; the rolling
// statistics, the merged bars and the feature families all read it.
//
// Contract
// - Row times `ts` are int64 nanoseconds, n rows in time order; the rows are
//   meant to form the gap-free grid of `dti` seconds (the closing rows are
//   found by position from the first row, the open-bar fraction of a row from
//   its own time).
// - Row number of a time: floor(ts / (dti * 1e9)). Bar of row number r:
//   floor((r - 1) / m); a row closes its bar when r is divisible by m
//   (m = merge_step): bars are aligned to whole multiples of their length
//   since the epoch and labelled by their right end.
// - start_idx: position of the table's first closing row,
//   m - (((r0 - 1) mod m) + 1) with r0 the first row's number and floor
//   modulo; 0 .. m - 1, so it may lie past the table's last row (no bar
//   closes). Closing rows: start_idx, start_idx + m, ... below n.
// - Open-bar fraction of a row: (r mod m) / m, 0 on closing rows.
// - Limits: m >= 1 and 1 <= dti <= INT64_MAX / 1e9; within them nothing here
//   overflows, whatever the row times (also before the epoch) and however
//   large m (a bar longer than the table closes nowhere in it). What works
//   with a bar's length in ns (the open-bar rescaling of running sums) also
//   needs merge_step_fits; a caller refuses a merge step that does not fit.
// - No allocation except BarGrid's fractions; no Python, safe without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::core::rolling {

// Whether a bar of `merge_step` rows of `dti` seconds fits the grid's integer
// arithmetic: merge_step >= 1, dti >= 1 and merge_step * dti * 1e9 <= INT64_MAX.
bool merge_step_fits(int64_t merge_step, int64_t dti);

// Nanoseconds per raw row (dti >= 1 and dti * 1e9 fitting int64 assumed).
inline int64_t row_ns(int64_t dti) { return dti * 1'000'000'000; }

// floor(ts / step_ns), step_ns >= 1.
int64_t row_number(int64_t ts, int64_t step_ns);

// Position of the first closing row of a table whose first row is at ts0.
int64_t first_close(int64_t ts0, int64_t merge_step, int64_t dti);

// A view of the rows of one table: times, count and bar layout.
struct Grid {
    const int64_t* ts = nullptr;  // row times in ns, contiguous, n entries
    std::ptrdiff_t n = 0;
    int64_t merge_step = 1;
    int64_t start_idx = 0;  // first closing row (may be >= n)

    // Number of closing rows in the table.
    std::ptrdiff_t bars() const { return start_idx >= n ? 0 : (n - 1 - start_idx) / merge_step + 1; }
    // Row of the b-th closing row, b < bars().
    std::ptrdiff_t close_row(std::ptrdiff_t b) const { return static_cast<std::ptrdiff_t>(start_idx + b * merge_step); }
    // One past the last row that carries bar b (its closing row and the rows
    // of the next, open bar): min(close_row(b) + merge_step, n).
    std::ptrdiff_t carry_end(std::ptrdiff_t b) const {
        const std::ptrdiff_t c = close_row(b);
        return merge_step >= n - c ? n : static_cast<std::ptrdiff_t>(c + merge_step);
    }
    bool is_close(std::ptrdiff_t i) const { return i >= start_idx && (i - start_idx) % merge_step == 0; }
};

// The grid of n rows at times ts (n may be 0).
Grid make_grid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, int64_t dti);

// frac[i] = (row number of ts[i] mod m) / m.
void open_bar_fractions(const Grid& g, int64_t dti, double* frac);

// A grid together with its open-bar fractions, computed once per table.
struct BarGrid {
    Grid grid;
    std::vector<double> frac;  // n entries
    BarGrid(const int64_t* ts, std::ptrdiff_t n, int64_t merge_step, int64_t dti);
};

// int(ceil(rolling_step * (1 - nan_limit))): present values a window needs.
int64_t min_periods(int64_t rolling_step, double nan_limit);

}  // namespace vx::core::rolling
