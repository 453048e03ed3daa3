/*
 * Applies per-column lower and upper limits to a strided table, looking each row's limits up
 * through codes. Each cell gets either the clipped value or outer * tanh(inner * x / (hi - lo)),
 * written column-major.
 */
#include "core/losses/limits.h"

#include <cmath>

namespace vcore::losses {

namespace {

double clip(double x, double lo, double hi) {
    if (x < lo) x = lo;  // false for a missing limit or value
    if (x > hi) x = hi;
    return x;
}

double squash(double x, double lo, double hi, double inner, double outer) {
    double width = hi - lo;
    double scaled = inner * x;
    // 0 / 0 of equal limits: keep a zero at zero.
    if (width == 0.0 && scaled == 0.0) return outer * std::tanh(0.0);
    // Only the width enters, not lo itself. Example: lo -1, hi 1, inner 1 and x 1 give outer *
    // tanh(0.5), and a zero width with nonzero x gives ±outer.
    return outer * std::tanh(scaled / width);
}

}  // namespace

void apply_limits(LimitTransform kind, Matrix data, const std::int64_t* codes, Matrix lower, Matrix upper,
                  double inner_scale, double outer_scale, double* out) {
    const std::ptrdiff_t n = data.rows;
    for (std::ptrdiff_t j = 0; j < data.cols; ++j) {
        double* o = out + j * n;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            std::ptrdiff_t r = codes ? static_cast<std::ptrdiff_t>(codes[i]) : i;
            double x = data(i, j), lo = lower(r, j), hi = upper(r, j);
            o[i] = kind == LimitTransform::clip ? clip(x, lo, hi) : squash(x, lo, hi, inner_scale, outer_scale);
        }
    }
}

}  // namespace vcore::losses
