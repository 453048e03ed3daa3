// Natural logarithm over a contiguous array, in place, as the C library's
// scalar logarithm gives it (special values included).
#pragma once

#include <cstddef>

namespace vx::core::features {

void log_in_place(double* x, std::ptrdiff_t n);

}  // namespace vx::core::features
