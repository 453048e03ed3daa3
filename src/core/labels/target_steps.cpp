/*
 * Adjusts and judges each row's target time for one symbol, with `rows` giving each target's row.
 * limit_horizon and pull_back_missing move targets to valid times, built from the horizon clock or
 * taken from current_valid. validity turns the covered horizon |cs[target row] - cs[row]| into
 * valid and issue flags, with optional deduplication. The quantile and duration helpers bound the
 * seconds from row to target.
 */
#include "core/labels/target_steps.h"

#include "core/labels/valid_times.h"

#include <algorithm>
#include <cmath>

namespace vx::core::labels {

void limit_horizon(const RowIndex& idx, ColD cs, ColI target, const std::ptrdiff_t* rows, double min_horizon,
                   double max_horizon, int adjust_direction, int64_t* out) {
    const std::ptrdiff_t n = idx.size();
    const int64_t* ts = idx.ts();
    // The neighbour table is indexed by the target row r, so a moved target goes to the valid row
    // after (or before) its own target, not after the source row.
    std::vector<uint8_t> first(n);
    std::vector<std::ptrdiff_t> neighbour(n);
    first_occurrences(cs, n, first.data());
    if (adjust_direction >= 0) next_valid_rows(first.data(), n, neighbour.data());
    else previous_valid_rows(first.data(), n, neighbour.data());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::ptrdiff_t r = rows[i];
        const double covered = std::fabs(cs[r] - cs[i]);
        // covered == 0.0 moves zero-horizon targets even when min_horizon is 0 or missing, since a
        // comparison with NaN is false. Example: direction 1, min_horizon 2, cs[i] = 5 and cs[r] =
        // 6 give covered 1, so the target moves.
        const bool move = adjust_direction >= 0 ? (covered == 0.0 || covered < min_horizon) : covered > max_horizon;
        // Row 0 is always a first occurrence, so for n > 0 neighbour[r] is a real row and the
        // lookup in ts stays in range.
        out[i] = move ? ts[neighbour[r]] : target[i];
    }
}

std::ptrdiff_t pull_back_missing(const RowIndex& idx, const std::ptrdiff_t* current_valid,
                                 const std::vector<std::pair<int64_t, int64_t>>& segments, int64_t* target,
                                 std::ptrdiff_t stride) {
    const std::ptrdiff_t n = idx.size();
    const int64_t* ts = idx.ts();
    const std::size_t m = segments.size();
    std::vector<int64_t> pulled(m);
    for (std::size_t k = 0; k < m; ++k) {
        // Every run start is resolved before any target is touched, so a start that is no row time
        // returns its index with `target` unchanged.
        const std::ptrdiff_t r = idx.row(segments[k].first);
        if (r < 0) return static_cast<std::ptrdiff_t>(k);
        pulled[k] = ts[current_valid[r]];
    }
    bool ordered = true;  // runs in time order, each ending before the next starts
    for (std::size_t k = 0; k < m && ordered; ++k)
        ordered = segments[k].first <= segments[k].second && (k + 1 == m || segments[k].second < segments[k + 1].first);
    if (ordered) {
        // only the first run starting after a row can apply to it
        std::size_t p = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            while (p < m && segments[p].first <= ts[i]) ++p;
            if (p == m) break;
            int64_t& t = target[i * stride];
            // Example: for run (100, 200) and a row at 50, a target of 250 is pulled to pulled[p]
            // and one of 150 stays. Later runs cannot apply after that, because the pulled time is
            // at or before this run's start.
            if (t > segments[p].second) t = pulled[p];
        }
        return -1;
    }
    for (std::size_t k = 0; k < m; ++k)
        for (std::ptrdiff_t i = 0; i < n && ts[i] < segments[k].first; ++i) {
            int64_t& t = target[i * stride];
            if (t > segments[k].second) t = pulled[k];
        }
    return -1;
}

void validity(const RowIndex& idx, ColD cs, ColB prepared_valid, ColI target, const std::ptrdiff_t* rows,
              const ValidityRule& rule, uint8_t* valid, uint8_t* issue) {
    const std::ptrdiff_t n = idx.size();
    const int64_t* ts = idx.ts();
    const int64_t last_target = n > 0 ? target[n - 1] : 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double covered = std::fabs(cs[rows[i]] - cs[i]);
        const bool in_day = ts[i] <= rule.end_time;
        valid[i] = prepared_valid[i] && covered > 0.0 && covered >= rule.min_horizon &&
                   covered <= rule.max_horizon && in_day;
        issue[i] = target[i] == last_target && covered < rule.pred_horizon && in_day;
    }
    if (rule.dedup == Dedup::none) return;
    std::vector<uint8_t> taken(n, 0);
    // Only valid rows claim their target row, so an invalid row never blocks a valid one. Example:
    // rows 3 and 5 are both valid with target row 9; first keeps 3 and clears 5, and last keeps 5
    // and clears 3.
    auto visit = [&](std::ptrdiff_t i) {
        if (!valid[i]) return;
        if (taken[rows[i]]) valid[i] = 0;
        else taken[rows[i]] = 1;
    };
    if (rule.dedup == Dedup::first)
        for (std::ptrdiff_t i = 0; i < n; ++i) visit(i);
    else
        for (std::ptrdiff_t i = n - 1; i >= 0; --i) visit(i);
}

namespace {

// Position of a quantile as the array library computes it from a percentile:
// (count - 1) * ((level * 100) / 100), rounded down or up.
double quantile_at(std::vector<double>& values, double level, bool higher) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    if (values.empty()) return std::nan("");
    // Example: with five values and level 0.3, pos = 1.2, so lower takes the value of rank 1 and
    // higher the value of rank 2. nth_element only partly sorts, which reorders `values`.
    const double pos = static_cast<double>(values.size() - 1) * ((level * 100.0) / 100.0);
    const auto k = static_cast<std::ptrdiff_t>(higher ? std::ceil(pos) : std::floor(pos));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
}

}  // namespace

double quantile_lower(std::vector<double>& values, double level) { return quantile_at(values, level, false); }
double quantile_higher(std::vector<double>& values, double level) { return quantile_at(values, level, true); }

void clip_durations(const RowIndex& idx, ColI target, double lower, double upper, int64_t* out) {
    const int64_t* ts = idx.ts();
    const int64_t last = idx.last();
    for (std::ptrdiff_t i = 0; i < idx.size(); ++i) {
        double d = duration_of(target[i], ts[i]);
        if (d < lower) d = lower;  // a missing limit compares false
        if (d > upper) d = upper;
        const int64_t t = ts[i] + std::llround(d * 1e9);
        out[i] = std::min(t, last);
    }
}

void drop_durations(const RowIndex& idx, ColI target, ColB valid, double lower, double upper, uint8_t* out) {
    const int64_t* ts = idx.ts();
    for (std::ptrdiff_t i = 0; i < idx.size(); ++i) {
        const double d = duration_of(target[i], ts[i]);
        out[i] = valid[i] && d >= lower && d <= upper;
    }
}

}  // namespace vx::core::labels
