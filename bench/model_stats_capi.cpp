// C entry over the model run's statistics core, for the benchmark's ctypes call.
#include "core/model/describe.h"

// Column j of the table starts at data + j * col_stride; rows are adjacent.
extern "C" void describe_columns_c(const double* data, long col_stride, long n_cols, const long long* rows,
                                   const long long* offsets, long n_groups, const double* qs, long n_qs, double* out,
                                   int threads) {
    std::vector<double> q(qs, qs + n_qs);
    vcore::model::Groups g{reinterpret_cast<const std::int64_t*>(rows), reinterpret_cast<const std::int64_t*>(offsets),
                           static_cast<std::size_t>(n_groups)};
    vcore::model::describe_columns(data, 1, col_stride, static_cast<std::size_t>(n_cols), g, q, out, threads);
}
