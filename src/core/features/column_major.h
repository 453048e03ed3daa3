// Column-major copies of tables stored another way, so that each symbol's
// column can be walked contiguously.
#pragma once

#include <cstddef>

namespace vx::core::features {

// out[j * rows + i] = p[i * row_stride + j * col_stride], read in bands of
// columns so that a row-major table is read along its rows.
void to_column_major(const double* p, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::ptrdiff_t rows,
                     std::ptrdiff_t cols, double* out);

}  // namespace vx::core::features
