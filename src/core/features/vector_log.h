// Natural logarithm over a contiguous array, in place, with the processor's
// vector units where the C library offers vector variants (within an ulp or
// two of the scalar logarithm; special values as the scalar one gives them).
#pragma once

#include <cstddef>

namespace vx::core::features {

void log_in_place(double* x, std::ptrdiff_t n);

}  // namespace vx::core::features
