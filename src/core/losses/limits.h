// Per-column lower/upper limits applied to a table: clipping into the limits,
// or a tanh squashing scaled by their width. Limits are looked up per row
// through a row code (a symbol's row of the limit tables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vcore::losses {

struct Matrix {
    const double* p;
    std::ptrdiff_t rows, cols;
    std::ptrdiff_t rs, cs;  // strides in elements
    double operator()(std::ptrdiff_t r, std::ptrdiff_t c) const { return p[r * rs + c * cs]; }
};

enum class LimitTransform { clip, tanh };

// `codes[i]` is the limit row of data row i (codes == nullptr: row i itself).
// A missing limit sets no bound when clipping; equal limits send 0 to 0 under
// tanh. `out` is column-major data.rows x data.cols.
void apply_limits(LimitTransform kind, Matrix data, const std::int64_t* codes, Matrix lower, Matrix upper,
                  double inner_scale, double outer_scale, double* out);

}  // namespace vcore::losses
