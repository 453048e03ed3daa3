// The per-symbol steps that move or judge target times after the initial
// search: the horizon limit of the nearest direction, the pull-back over
// missing-price runs, validity with deduplication and issues, and duration
// limits. Targets are row times of the index; `rows` holds their rows
// (target_rows of path.h).
#pragma once

#include "core/labels/path.h"

#include <utility>
#include <vector>

namespace vx::core::labels {

// Nearest direction: with adjust_direction >= 0 a target whose covered
// horizon |cs[target] - cs[row]| is 0 or below min_horizon moves to the next
// valid time after it (else the last one); with adjust_direction < 0 one
// above max_horizon moves to the valid time before it (else the first one).
void limit_horizon(const RowIndex& idx, ColD cs, ColI target, const std::ptrdiff_t* rows, double min_horizon,
                   double max_horizon, int adjust_direction, int64_t* out);

// Rows before a run's start whose target lies after its end take the latest
// valid time at or before the start (current_time), first run first. `target`
// is changed in place (stride `stride`). Runs are (start, end) times; a start
// that is no row time returns that start's position in `segments`, else -1.
std::ptrdiff_t pull_back_missing(const RowIndex& idx, const std::ptrdiff_t* current_valid,
                                 const std::vector<std::pair<int64_t, int64_t>>& segments, int64_t* target,
                                 std::ptrdiff_t stride);

enum class Dedup { none, first, last };

struct ValidityRule {
    double min_horizon, max_horizon, pred_horizon;
    int64_t end_time;
    Dedup dedup;
};

// valid = prepared valid, 0 < covered, min <= covered <= max, row <= end;
// then one valid row per target time (earliest or latest). issue = target is
// the last row's target, covered < pred_horizon, row <= end.
void validity(const RowIndex& idx, ColD cs, ColB prepared_valid, ColI target, const std::ptrdiff_t* rows,
              const ValidityRule& rule, uint8_t* valid, uint8_t* issue);

// Value of a quantile of the given values (missing ones skipped): the value
// at position floor (lower) or ceil (higher) of (count - 1) * level; NaN when
// there is none. `values` is reordered.
double quantile_lower(std::vector<double>& values, double level);
double quantile_higher(std::vector<double>& values, double level);

// Durations clipped into [lower, upper] (a missing limit leaves that side
// open); new target row time + clipped duration, capped at the last row time.
void clip_durations(const RowIndex& idx, ColI target, double lower, double upper, int64_t* out);

// valid &= lower <= duration <= upper (false against a missing limit).
void drop_durations(const RowIndex& idx, ColI target, ColB valid, double lower, double upper, uint8_t* out);

// Duration of every row to its target, seconds.
inline double duration_of(int64_t target, int64_t row_time) {
    return static_cast<double>(target - row_time) / 1e9;
}

}  // namespace vx::core::labels
