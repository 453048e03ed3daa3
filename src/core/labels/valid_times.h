// Valid times of a horizon clock: the rows at which a symbol's clock takes a
// value that no earlier row holds (equal values compare as the table
// library's duplicate test does: 0.0 equals -0.0, missing equals missing),
// and the neighbours of any row among them.
#pragma once

#include "core/labels/path.h"

namespace vx::core::labels {

// is_first[i] = 1 on the valid times. A non-decreasing clock is read in one
// pass; any other clock through a hash set of the values seen.
void first_occurrences(ColD cs, std::ptrdiff_t n, uint8_t* is_first);

// For every row r: the first valid row after r, else the last valid row.
void next_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out);
// For every row r: the last valid row before r, else the first valid row.
void previous_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out);
// For every row r: the last valid row at or before r (-1 before the first).
void current_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out);

}  // namespace vx::core::labels
