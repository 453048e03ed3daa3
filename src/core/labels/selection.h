// Selection of a target on the path between a row and its target (one
// symbol's column), and the compressors of raw log returns.
#pragma once

#include "core/labels/path.h"

namespace vx::core::labels {

enum class Choice { first, last, dominant, endpoint };

// hitting: the earlier of the rise and fall hitting times where it is at or
// before the target, else the target.
void choose_hitting(ColI rise, ColI fall, ColI target, std::ptrdiff_t n, int64_t* out);

// Extremes: high/low returns looked up at their times (rows of them in
// high_rows / low_rows, the endpoint's in end_rows); a valid high rises by at
// least min_ret (and above 0), a valid low falls by at least min_ret; both
// valid: the choice; one valid: that one; none: the endpoint.
void choose_extreme(ColD log_price, ColI high, ColI low, ColI endpoint, const std::ptrdiff_t* high_rows,
                    const std::ptrdiff_t* low_rows, const std::ptrdiff_t* end_rows, std::ptrdiff_t n, double min_ret,
                    Choice choice, int64_t* out);

enum class Compression { clip, zero_small, both };

// x limited to [-min_ret, min_ret] (clip), 0 where |x| < min_ret
// (zero_small), or both; missing values stay missing.
void compress(ColD x, std::ptrdiff_t n, double min_ret, Compression kind, double* out);

}  // namespace vx::core::labels
