// The one context of a feature family call: the tables of the call (rows by
// symbols, float64, any strides), the bar grid of its rows, the elapsed
// fraction of the open bar per row, the open-bar rescaling divisor per row,
// the window settings and scratch tables. Every family computes on whole
// tables, its rolling statistics over blocks of columns or every column at
// once. No Python; safe without the GIL.
#pragma once

#include "core/bars/bars.h"
#include "core/rolling/rolling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace vx::core::features {

namespace rl = vx::core::rolling;
using rl::Col;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A read-only rows-by-symbols table.
struct Table {
    const double* p = nullptr;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 0;
    Col col(std::ptrdiff_t j) const { return {p + j * col_stride, row_stride}; }
};

// A new rows-by-symbols table, column-major and contiguous.
struct Out {
    double* p = nullptr;
    std::ptrdiff_t n = 0;
    double* col(std::ptrdiff_t j) const { return p + j * n; }
};

// Values per row of a call, shared by the contexts of its pieces (a copy
// of a context refers to the same values; they are written only while a
// context is set up).
class RowValues {
public:
    RowValues() = default;
    explicit RowValues(std::size_t n, double v = 0.0) : v_(std::make_shared<std::vector<double>>(n, v)) {}
    const double* data() const { return v_ ? v_->data() : nullptr; }
    double* data() { return v_ ? v_->data() : nullptr; }
    std::size_t size() const { return v_ ? v_->size() : 0; }
    double operator[](std::size_t i) const { return (*v_)[i]; }
    double& operator[](std::size_t i) { return (*v_)[i]; }

private:
    std::shared_ptr<std::vector<double>> v_;
};

class Context {
public:
    // ts: contiguous row times (ns) of `rows` rows on the gap-free grid of
    // `dti` seconds; ts0: the time that fixes the origin of the open-bar
    // rescaling and of time axes (the first row of the market's anchor table,
    // the trade market's for its reference market).
    // Requires rolling::merge_step_fits(merge_step, dti).
    Context(const int64_t* ts, std::ptrdiff_t rows, std::ptrdiff_t cols, int64_t merge_step, int64_t dti,
            double nan_limit, int64_t ts0);

    rl::Grid grid;             // row times, row count, merge_step, first closing row
    std::ptrdiff_t cols = 0;   // symbols
    int64_t dti = 10;          // seconds per raw row
    double nan_limit = 0.1;    // largest missing share of a window
    int64_t ts0 = 0;
    RowValues frac;    // elapsed fraction of the open bar for the interpolated statistics, 0 on closing rows
    RowValues factor;  // divisor turning an open bar's running sum into a whole-bar rate, 1 on bar edges

    std::ptrdiff_t rows() const { return grid.n; }
    // For open-bar sums that were rescaled before the call: every divisor 1.
    void skip_rescaling() { factor = RowValues(factor.size(), 1.0); }
    // Interpolated rolling statistic over `window` bars.
    rl::Params params(int64_t window, double q = 0.5) const;
    bool is_closing_row(std::ptrdiff_t r) const {
        return r >= grid.start_idx && (r - grid.start_idx) % grid.merge_step == 0;
    }

    // Scratch column k (rows doubles), allocated on first use and reused for
    // every symbol of the call.
    double* scratch(std::size_t k) const;
    int64_t* rows_scratch() const;

    // The context of `width` of the call's columns: the same rows, grid,
    // fractions, divisors (shared, not copied) and settings, and scratch of
    // its own, so that pieces of one call can run at the same time.
    Context with_columns(std::ptrdiff_t width) const;

private:
    mutable std::vector<std::vector<double>> scratch_;
    mutable std::vector<int64_t> rows_;
};

namespace detail {
template <class Cols, std::size_t... I>
Cols columns_at(const Table* in, std::ptrdiff_t j, std::index_sequence<I...>) {
    return Cols{in[I].col(j)...};
}
}  // namespace detail

// Column j of the tables in[0 .. N) as an aggregate of N columns.
template <class Cols, std::size_t N>
Cols columns_at(const Table* in, std::ptrdiff_t j) {
    return detail::columns_at<Cols>(in, j, std::make_index_sequence<N>{});
}

inline Col as_col(const std::vector<double>& v) { return {v.data(), 1}; }
inline Col as_col(const double* v) { return {v, 1}; }

// out[i] = x[i] / c.factor[i]
void rescale(const Context& c, Col x, double* out);

// Interpolated rolling mean of (df, cdf) over `window` bars.
void rolling_mean(const Context& c, int64_t window, Col df, Col cdf, double* out);
// The same for every column of the call at once (the rolling core walks
// columns side by side): df[j], cdf[j] give column j of `out` (rows per column).
void rolling_mean_table(const Context& c, int64_t window, const std::vector<Col>& df, const std::vector<Col>& cdf,
                        double* out);

// Columns are taken in blocks of kBlock: as many as the plain driver walks
// side by side, few enough that a block's scratch columns stay in cache
// between the steps of a family.
inline constexpr std::ptrdiff_t kBlock = 16;

struct Block {
    std::ptrdiff_t j0 = 0;     // first column of the call
    std::ptrdiff_t width = 0;  // columns in the block
};

// fn(Block) for the blocks of the call's columns, in order.
template <class F>
void for_blocks(const Context& c, F&& fn) {
    for (std::ptrdiff_t j0 = 0; j0 < c.cols; j0 += kBlock) fn(Block{j0, std::min(kBlock, c.cols - j0)});
}

// A column-major scratch table of the call's rows: every column of the call,
// or one block's (Scratch(c, kBlock)). Not initialised: every step writes all
// rows of the columns it fills.
struct Scratch {
    std::unique_ptr<double[]> v;
    std::ptrdiff_t n, width;
    explicit Scratch(const Context& c) : Scratch(c, c.cols) {}
    Scratch(const Context& c, std::ptrdiff_t columns)
        : v(new double[static_cast<std::size_t>(c.rows() * std::min(columns, c.cols))]), n(c.rows()),
          width(std::min(columns, c.cols)) {}
    double* col(std::ptrdiff_t j) { return v.get() + j * n; }
    const double* col(std::ptrdiff_t j) const { return v.get() + j * n; }
    std::ptrdiff_t size() const { return n * width; }
    // Its first k columns.
    std::vector<Col> cols(std::ptrdiff_t k) const;
};

// The columns of a table in a block.
std::vector<Col> columns_of(const Table& t, Block b);

// An interpolated rolling statistic of every column at once.
void rolling_table(const Context& c, rl::Stat s, int64_t window, const std::vector<Col>& df,
                   const std::vector<Col>& cdf, double* out);
// The columns of a table or a scratch table of the call.
std::vector<Col> columns_of(const Context& c, const Table& t);
std::vector<Col> columns_of(const Context& c, const Scratch& t);

// Interpolated rolling means of an open-bar sum over every column: the last
// complete bar as read, the open bar rescaled to a whole-bar rate (through
// `rescaled`); column j of the result at out + j * rows.
void rolling_mean_of_sum(const Context& c, int64_t window, const Table& sum, const Table& open_sum, Scratch& rescaled,
                         double* out);
// The same for the columns of one block (rescaled: a block's scratch; column k
// of the result at out + k * rows).
void rolling_mean_of_sum(const Context& c, int64_t window, const Table& sum, const Table& open_sum, Block b,
                         Scratch& rescaled, double* out);

// Row positions of the interpolated rolling extreme (sign 1: maximum, -1:
// minimum) of (df, cdf): the row whose time the extreme time names, -1 where
// there is none.
void extreme_rows(const Context& c, int64_t window, int sign, Col df, Col cdf, int64_t* rows);

// The located value: on closing rows df at the located row, elsewhere cdf at
// the located row; NaN where no row is located.
void gather_located(const Context& c, const int64_t* rows, Col df, Col cdf, double* out);

// ------------------------------------------------------- a call in pieces

// What a family computes on a context and its columns of the input and
// output tables (out[k].n rows per column, null where an output is not
// computed).
using Columns = std::function<void(const Context&, const std::vector<Table>&, const std::vector<Out>&)>;

// An input table that the pieces merge from its base-step table themselves,
// column by column, instead of reading a merged table of every column: bars
// of `merge_step` rows aggregated by `agg`, the first closing at row `start`
// (core/bars/bars.h); the last complete bar, or with `current` the open bar's
// running value.
struct BarInput {
    bool on = false;
    bars::Agg agg = bars::Agg::sum;
    int64_t merge_step = 1;
    int64_t start = 0;
    bool current = false;
};

// Columns per piece when the call's `cols` columns are split over `threads`
// threads: at most kBlock, and several pieces per thread.
std::ptrdiff_t piece_columns(std::ptrdiff_t cols, int threads);

// fn over the call's columns in pieces of piece_columns(c.cols, threads)
// columns on up to `threads` threads of the core pool, each piece on a
// context of its own. Every column's result is the one the whole call gives,
// whatever the pieces: the families compute each column by itself. With one
// thread and first_kept 0, fn runs once on the whole call.
//
// first_kept > 0: the outputs hold only rows first_kept .. rows - 1 (out[k].n
// = c.rows() - first_kept). Each piece computes every row of its columns
// (the windows walk the earlier rows as always) into staging columns of its
// own and keeps the tail; no output table of all rows is made. Requires
// 0 <= first_kept <= c.rows().
//
// merged (empty, or one per input): an input whose BarInput is on is given as
// its base-step table; each piece merges its columns into columns of its own
// and hands those to fn.
void run_in_pieces(const Context& c, const std::vector<Table>& in, const std::vector<Out>& out,
                   std::ptrdiff_t first_kept, int threads, const Columns& fn,
                   const std::vector<BarInput>& merged = {});

// The staging columns of such pieces are kept for the next call (one buffer
// per thread at most, each as large as the largest piece has needed); this
// frees them. Call it where a run of calls ends.
void release_piece_staging();

}  // namespace vx::core::features
