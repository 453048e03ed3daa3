// Time of the highest (sign 1) or lowest (sign -1) log price between each row
// and its target row, both inclusive, by a monotonic queue of row positions:
// every row enters and leaves the queue at most once. The earliest of equal
// extremes wins; the window's right end never moves back.
#pragma once

#include "core/labels/path.h"

namespace vx::core::labels {

// ts: the gap-free grid of the rows (dti seconds apart); target: each row's
// target time, one of the row times. Returns the first row whose target is no
// row time of the grid, or -1 when every target is one (out is then filled).
std::ptrdiff_t extreme_times(const int64_t* ts, ColI target, ColD log_price, std::ptrdiff_t n, int64_t sign,
                             double dti, int64_t* out);

}  // namespace vx::core::labels
