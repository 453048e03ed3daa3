// First time at or after each start row at which a path has moved by at least
// a threshold in a given direction.
#pragma once

#include "core/kernels/strided.h"

#include <cstdint>

namespace vx::core::kernels {

// out (column-major, x.rows by x.cols): for start row s of column c, t[j] for
// the first row j >= s with (x[j, c] - x[s, c]) * sign >= threshold, else the
// last entry of t. One pass per column with a min-heap of pending starts keyed
// by sign * start value. t must hold x.rows entries.
void first_hitting_time(Strided<std::int64_t> t, Strided2<double> x, double threshold, std::int64_t sign,
                        std::int64_t* out);

}  // namespace vx::core::kernels
