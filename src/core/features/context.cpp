/*
 * Sets up the per-call state of the feature families and runs a family over its columns in pieces.
 * The constructor builds the bar grid, the open-bar fractions and the rescaling divisors once.
 * with_columns gives each piece a context that shares those per-row values but not the scratch.
 * run_in_pieces offsets the input tables by column, stages outputs and merged bar inputs in pooled
 * buffers, runs the family and copies the kept rows back.
 */
#include "core/features/context.h"

#include "core/threads/pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vx::core::features {

namespace {

// Floor division of doubles as numpy performs it (fmod-based divmod).
double floor_divide(double a, double b) {
    // Rounds toward minus infinity by removing the fmod remainder, then stepping the quotient down
    // once when the remainder's sign differs from b's. Example: a = -7, b = 2 gives mod -1 and div
    // (-7+1)/2 = -3, then -4, which is the floor of -3.5.
    double mod = std::fmod(a, b);
    if (b == 0) return a / b;
    double div = (a - mod) / b;
    if (mod != 0) {
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        // The quotient is whole up to rounding error, so it is taken to the nearest integer rather
        // than floored.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, a / b);
    }
    return floordiv;
}

}  // namespace

Context::Context(const int64_t* ts, std::ptrdiff_t rows, std::ptrdiff_t cols_, int64_t merge_step, int64_t dti_,
                 double nan_limit_, int64_t ts0_)
    : cols(cols_), dti(dti_), nan_limit(nan_limit_), ts0(ts0_), frac(static_cast<std::size_t>(rows)),
      factor(static_cast<std::size_t>(rows)) {
    grid = rl::make_grid(ts, rows, merge_step, dti);
    if (rows == 0) return;
    rl::open_bar_fractions(grid, dti, frac.data());
    // the elapsed share of the row's bar, bars right-closed, measured from
    // the start of the bar that holds ts0
    const double length = static_cast<double>(merge_step * dti) * 1e9;
    // Flooring ts0 to a multiple of the bar length puts the origin on the bar edge at or before
    // ts0.
    const double origin = floor_divide(static_cast<double>(ts0), length) * length;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const double norm = static_cast<double>(ts[i]) - origin;
        // Example: dti 10 and merge_step 6 give a 60 s bar. The factor is 1/6 - 0 at 10 s past the
        // origin, 1 - 0 at 60 s, and 7/6 - 1 = 1/6 at 70 s. The minus one makes a bar edge close
        // its own bar, giving 1 rather than 0.
        factor[i] = norm / length - floor_divide(norm - 1, length);
    }
}

rl::Params Context::params(int64_t window, double q) const {
    rl::Params p;
    p.rolling_step = window;
    p.min_periods = rl::min_periods(window, nan_limit);
    p.q = q;
    p.interpolate = true;
    return p;
}

double* Context::scratch(std::size_t k) const {
    // Column k is sized to the grid's rows and kept, so a family reuses it across symbols. Growing
    // the outer vector moves the inner vectors without moving their buffers, so earlier pointers
    // stay valid. The same k always returns the same memory.
    if (scratch_.size() <= k) scratch_.resize(k + 1);
    if (scratch_[k].size() != static_cast<std::size_t>(grid.n)) scratch_[k].resize(static_cast<std::size_t>(grid.n));
    return scratch_[k].data();
}

int64_t* Context::rows_scratch() const {
    rows_.resize(static_cast<std::size_t>(grid.n));
    return rows_.data();
}

namespace {

// Staging columns for the pieces of calls that keep only their last rows:
// a piece takes a buffer, grows it to what it needs and gives it back, so
// that the calls of a day reuse memory already in place instead of touching
// fresh pages for every piece. At most one buffer per thread is ever in use.
struct Staging {
    std::unique_ptr<double[]> v;
    std::size_t size = 0;
};

class StagingBuffers {
public:
    // A buffer of at least n doubles, not initialised.
    Staging take(std::size_t n) {
        Staging b;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!free_.empty()) {
                b = std::move(free_.back());
                free_.pop_back();
            }
        }
        // The buffer may come from another thread's earlier piece. One that is too small is freed
        // before the larger one is allocated, outside the lock, so both are never held at once.
        if (b.size < n) {
            b.v.reset();
            b.v.reset(new double[n]);
            b.size = n;
        }
        return b;
    }
    void give_back(Staging b) {
        std::lock_guard<std::mutex> g(m_);
        free_.push_back(std::move(b));
    }
    void release() {
        // gone is declared before the guard, so it is destroyed after the unlock, and the buffers
        // are freed outside the lock.
        std::vector<Staging> gone;
        std::lock_guard<std::mutex> g(m_);
        gone.swap(free_);
    }

private:
    std::mutex m_;
    std::vector<Staging> free_;
};

StagingBuffers& staging_buffers() {
    static StagingBuffers* buffers = new StagingBuffers;  // kept for the life of the process
    return *buffers;
}

}  // namespace

void release_piece_staging() { staging_buffers().release(); }

Context Context::with_columns(std::ptrdiff_t width) const {
    Context piece(*this);
    piece.cols = width;
    // The copy shares frac and factor through RowValues; clearing the scratch makes each piece
    // allocate its own instead of sharing the mutable buffers.
    piece.scratch_.clear();
    piece.rows_.clear();
    return piece;
}

std::ptrdiff_t piece_columns(std::ptrdiff_t cols, int threads) {
    if (threads <= 1 || cols <= 0) return kBlock;
    // about four pieces per thread, so that threads which finish early take
    // more (a family's time per column hardly depends on the piece's width)
    const std::ptrdiff_t pieces = 4 * static_cast<std::ptrdiff_t>(threads);
    // Example: 100 columns on 8 threads want 32 pieces, so 4 columns each and 25 pieces; 1000
    // columns on 4 threads would want 63 each and are capped at kBlock, 16.
    return std::clamp<std::ptrdiff_t>((cols + pieces - 1) / pieces, 1, kBlock);
}

namespace {

bool same_source(const Table& a, const Table& b) {
    return a.p == b.p && a.row_stride == b.row_stride && a.col_stride == b.col_stride;
}

bool same_bars(const BarInput& a, const BarInput& b) {
    return a.agg == b.agg && a.merge_step == b.merge_step && a.start == b.start;
}

}  // namespace

void run_in_pieces(const Context& c, const std::vector<Table>& in, const std::vector<Out>& out,
                   std::ptrdiff_t first_kept, int n_threads, const Columns& fn,
                   const std::vector<BarInput>& merged) {
    if (n_threads <= 0) n_threads = threads::thread_count();
    std::size_t n_merged = 0;
    for (const BarInput& b : merged) n_merged += b.on ? 1 : 0;
    // With nothing to stage or merge and no parallelism to gain, fn runs once on the whole call
    // and writes straight into out.
    if (first_kept == 0 && n_merged == 0 && (n_threads == 1 || c.cols <= 1)) {
        fn(c, in, out);
        return;
    }
    const std::ptrdiff_t rows = c.rows(), kept = rows - first_kept;
    const std::ptrdiff_t width = piece_columns(c.cols, n_threads);
    const std::ptrdiff_t pieces = (c.cols + width - 1) / width;
    std::size_t computed = 0;
    // When only tails are kept, each computed output needs a staging slot of rows × w doubles.
    if (first_kept > 0)
        for (const Out& o : out) computed += o.p ? 1 : 0;
    threads::parallel_for(
        pieces,
        [&](std::ptrdiff_t piece) {
            const std::ptrdiff_t j0 = piece * width, w = std::min(width, c.cols - j0);
            const Context pc = c.with_columns(w);
            std::vector<Table> pin(in);
            for (Table& t : pin) t.p += j0 * t.col_stride;
            std::vector<Out> pout(out.size());
            // one buffer: the staged outputs, then the merged inputs
            Staging staging;
            // n_merged counts every merged entry. A group of entries from one table uses one slot,
            // or two when it holds both bar kinds, so this size never falls short.
            if (computed + n_merged > 0)
                staging = staging_buffers().take((computed + n_merged) * static_cast<std::size_t>(rows * w));
            double* next = staging.v.get();
            for (std::size_t o = 0; o < out.size(); ++o) {
                if (!out[o].p) continue;
                if (first_kept > 0) {
                    // Staged outputs hold every row; without first_kept, the piece writes into out
                    // at its own columns.
                    pout[o] = {next, rows};
                    next += rows * w;
                } else {
                    pout[o] = {out[o].col(j0), out[o].n};
                }
            }
            // the last complete and the open bar of one base-step table come
            // from one pass; an input listed twice is merged once
            std::vector<char> done(merged.size(), 0);
            for (std::size_t k = 0; k < merged.size(); ++k) {
                const BarInput& b = merged[k];
                if (!b.on || done[k]) continue;
                double* const mine = next;
                double* const other = next + rows * w;  // the other table of the pair, where read
                bool both = false;
                pin[k] = {mine, 1, rows};
                for (std::size_t l = k + 1; l < merged.size(); ++l) {
                    if (!merged[l].on || done[l] || !same_source(in[k], in[l]) || !same_bars(b, merged[l])) continue;
                    const bool same = merged[l].current == b.current;
                    both = both || !same;
                    // An entry asking for the same bar kind shares mine; the other kind reads
                    // other, which the same pass fills.
                    pin[l] = {same ? mine : other, 1, rows};
                    done[l] = 1;
                }
                for (std::ptrdiff_t j = 0; j < w; ++j) {
                    const Col x = in[k].col(j0 + j);
                    double* o = mine + j * rows;
                    double* p = both ? other + j * rows : nullptr;
                    // The last complete bar goes to the first pointer and the open bar to the
                    // second; a kind no entry asks for gets null.
                    bars::merge_column(x.p, x.stride, rows, b.merge_step, b.start, b.agg, b.current ? p : o,
                                       b.current ? o : p);
                }
                next += rows * w * (both ? 2 : 1);
            }
            fn(pc, pin, pout);
            if (first_kept > 0) {
                for (std::size_t o = 0; o < out.size(); ++o) {
                    if (!out[o].p) continue;
                    // Only rows first_kept .. rows - 1 of each staged column are copied, into row
                    // 0 onward of out.
                    for (std::ptrdiff_t k = 0; k < w; ++k)
                        std::memcpy(out[o].col(j0 + k), pout[o].col(k) + first_kept,
                                    static_cast<std::size_t>(kept) * sizeof(double));
                }
            }
            if (staging.v) staging_buffers().give_back(std::move(staging));
        },
        n_threads);
}

void rescale(const Context& c, Col x, double* out) {
    const double* f = c.factor.data();
    const std::ptrdiff_t n = c.rows();
    // Example: a factor of 1/6, ten seconds into a 60 s bar, turns a running sum of 5 into 30, a
    // whole-bar rate.
    if (x.stride == 1) {
        const double* p = x.p;
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = p[i] / f[i];
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i] / f[i];
}

void rolling_mean(const Context& c, int64_t window, Col df, Col cdf, double* out) {
    rl::basic_column(rl::Stat::mean, c.grid, c.params(window), df, cdf, c.frac.data(), out);
}

void rolling_table(const Context& c, rl::Stat s, int64_t window, const std::vector<Col>& df,
                   const std::vector<Col>& cdf, double* out) {
    rl::basic_table(s, c.grid, c.params(window), df.data(), cdf.data(), static_cast<std::ptrdiff_t>(df.size()),
                    c.frac.data(), out);
}

void rolling_mean_table(const Context& c, int64_t window, const std::vector<Col>& df, const std::vector<Col>& cdf,
                        double* out) {
    rolling_table(c, rl::Stat::mean, window, df, cdf, out);
}

std::vector<Col> columns_of(const Context& c, const Table& t) {
    std::vector<Col> out(static_cast<std::size_t>(c.cols));
    for (std::ptrdiff_t j = 0; j < c.cols; ++j) out[j] = t.col(j);
    return out;
}

std::vector<Col> columns_of(const Context& c, const Scratch& t) { return t.cols(c.cols); }

std::vector<Col> Scratch::cols(std::ptrdiff_t k) const {
    std::vector<Col> out(static_cast<std::size_t>(k));
    for (std::ptrdiff_t j = 0; j < k; ++j) out[j] = as_col(col(j));
    return out;
}

std::vector<Col> columns_of(const Table& t, Block b) {
    std::vector<Col> out(static_cast<std::size_t>(b.width));
    for (std::ptrdiff_t k = 0; k < b.width; ++k) out[k] = t.col(b.j0 + k);
    return out;
}

void rolling_mean_of_sum(const Context& c, int64_t window, const Table& sum, const Table& open_sum, Scratch& rescaled,
                 double* out) {
    // The whole-call form needs rescaled to hold every column, as Scratch(c) does.
    rolling_mean_of_sum(c, window, sum, open_sum, Block{0, c.cols}, rescaled, out);
}

void rolling_mean_of_sum(const Context& c, int64_t window, const Table& sum, const Table& open_sum, Block b,
                         Scratch& rescaled, double* out) {
    std::vector<Col> df(static_cast<std::size_t>(b.width)), cdf(df.size());
    for (std::ptrdiff_t k = 0; k < b.width; ++k) {
        // rescaled is indexed from 0 within the block, while sum and open_sum use the call's
        // column numbers.
        rescale(c, open_sum.col(b.j0 + k), rescaled.col(k));
        df[k] = sum.col(b.j0 + k);
        cdf[k] = as_col(rescaled.col(k));
    }
    rolling_mean_table(c, window, df, cdf, out);
}

void extreme_rows(const Context& c, int64_t window, int sign, Col df, Col cdf, int64_t* rows) {
    rl::extreme_rows(sign, c.grid, c.params(window), df, cdf, rows);
}

void gather_located(const Context& c, const int64_t* rows, Col df, Col cdf, double* out) {
    const std::ptrdiff_t n = c.rows();
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const int64_t pos = rows[r];
        if (pos < 0) out[r] = kNaN;
        else out[r] = c.is_closing_row(r) ? df[pos] : cdf[pos];
    }
}

}  // namespace vx::core::features
