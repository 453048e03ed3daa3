/*
 * Transposes a strided rows-by-columns table into a contiguous column-major copy, sixteen columns
 * at a time.
 */
#include "core/features/column_major.h"

#include <algorithm>

namespace vx::core::features {

void to_column_major(const double* p, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::ptrdiff_t rows,
                     std::ptrdiff_t cols, double* out) {
    constexpr std::ptrdiff_t kBand = 16;  // columns written side by side
    for (std::ptrdiff_t j0 = 0; j0 < cols; j0 += kBand) {
        const std::ptrdiff_t j1 = std::min(cols, j0 + kBand);
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            const double* row = p + i * row_stride;
            // Example: with rows 3, column 1 row 2 lands at out[5]; within a band, each row's
            // reads stay close together.
            for (std::ptrdiff_t j = j0; j < j1; ++j) out[j * rows + i] = row[j * col_stride];
        }
    }
}

}  // namespace vx::core::features
