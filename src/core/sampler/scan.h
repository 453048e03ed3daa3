// Event scan of the sampler: per stream, a row becomes an event when the time
// or the path length of the price since the stream's previous event reaches
// its threshold (both thresholds under `all`).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::core::sampler {

enum class Trigger { any, all, unsupported };

// Cumulative absolute log moves in basis points of one price column of n
// values (element stride `stride`): 10000 x the running sum of
// |ln(p_j / q_(j-1))|, q the last known price before row j; a term with a
// missing price on either side counts 0.
void cumulative_move(const double* price, std::ptrdiff_t stride, std::ptrdiff_t n, double* out);

// The trigger test; `unsupported` never reaches here.
inline bool is_triggered(Trigger mode, double min_time, double min_move, double time, double move) {
    return mode == Trigger::any ? (time >= min_time || move >= min_move) : (time >= min_time && move >= min_move);
}

// One column of a table: float64 or int64 values, `stride` elements apart.
struct SumTerm {
    const void* p;
    std::ptrdiff_t stride;
    bool is_int;
};

// Cell-wise sum of k columns of n values each, added in the order given
// starting from 0: out[i] = ((0 + terms[0][i]) + terms[1][i]) + ..., as
// adding whole float64 tables one after the other does (an int64 value is
// converted to float64 before it is added).
void ordered_sum(const SumTerm* terms, std::size_t k, std::ptrdiff_t n, double* out);

// One stream: event flags (0/1) of n rows from the seconds since the first
// row, the stream's cumulative move and its validity flags.
void scan_stream(const double* time_cs, const double* move_cs, const uint8_t* valid, std::ptrdiff_t n,
                 Trigger mode, double min_time, double min_move, uint8_t* out);

}  // namespace vx::core::sampler
