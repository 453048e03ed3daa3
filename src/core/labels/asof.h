// As-of search of target times along a horizon clock, by two pointers: each
// row's query value (clock + horizon) is matched against the valid times'
// clock values. Queries and candidates must both be ascending, as the table
// library's as-of merge requires.
#pragma once

#include "core/labels/path.h"

namespace vx::core::labels {

enum class AsofDirection { backward, forward, nearest };
enum class AsofStatus { ok, left_null, left_unsorted, right_null, right_unsorted };

// backward: last candidate <= v; forward: first candidate >= v; nearest: the
// closer of the two, the lower one on a tie. Rows without a candidate take
// the target of the last earlier row that found one, else the last row time.
AsofStatus asof_targets(const RowIndex& idx, ColD cs, const uint8_t* is_first, double horizon,
                        AsofDirection direction, int64_t* out);

// The same for a non-decreasing clock without missing values, without a
// table of flags; returns false (out untouched) for any other
// clock, which then takes asof_targets.
bool asof_targets_monotonic(const RowIndex& idx, ColD cs, double horizon, AsofDirection direction, int64_t* out);

}  // namespace vx::core::labels
