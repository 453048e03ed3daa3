// One array driver for every custom loss: gradients and hessians in one pass,
// and the weighted mean loss with the weighted mean squared error in one pass.
// Labels and weights are read in place as float32 or float64 at any stride;
// raw outputs are float64 rows of one or two values at any strides.
#pragma once

#include <cstddef>

namespace vcore::losses {

enum class LossKind { normal, student_t, pnl, soft_pnl, normalized_pnl };

struct LossParams {
    LossKind kind;
    double dof = 0.0;
    double fee = 0.0;
    double sensitivity = 0.0;
};

// A float32 or float64 vector; p == nullptr stands for "no weights".
struct Column {
    const void* p = nullptr;
    std::ptrdiff_t stride = 1;  // in elements
    bool f32 = false;
};

// Raw outputs: element (i, j) at p[i * row_stride + j * col_stride].
struct Outputs {
    const double* p;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

int output_count(LossKind kind);

// grad and hess are column-major n x output_count arrays.
void objective(const LossParams& params, Column label, Outputs x, std::ptrdiff_t n, double* grad, double* hess);

struct Evaluation {
    double loss;    // weighted mean of the per-row loss
    double l2;      // weighted mean of the squared error
    double weight;  // total weight (the row count without weights)
};

// Means are sum(w * a) / sum(w), plain means without weights; all three sums
// are pairwise in the array library's order.
Evaluation evaluate(const LossParams& params, Column label, Column weight, Outputs x, std::ptrdiff_t n);

}  // namespace vcore::losses
