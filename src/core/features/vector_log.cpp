#include "core/features/vector_log.h"

#include <cmath>

namespace vx::core::features {

// The C library's scalar logarithm on every element. Its vector variants are
// faster but differ from it in the last bit or two, and several features are
// means of logarithms that nearly cancel, where that bit is the whole result.
void log_in_place(double* x, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = std::log(x[i]);
}

}  // namespace vx::core::features
