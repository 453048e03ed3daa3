// C entry over the model run's statistics core, for the benchmark's ctypes call.
#include "core/model/describe.h"

extern "C" void describe_columns_c(const double* data, long n_rows, long n_cols, const long long* rows,
                                   const long long* offsets, long n_groups, const double* qs, long n_qs, double* out,
                                   unsigned threads) {
    std::vector<double> q(qs, qs + n_qs);
    vcore::model::Groups g{reinterpret_cast<const std::int64_t*>(rows), reinterpret_cast<const std::int64_t*>(offsets),
                           static_cast<std::size_t>(n_groups)};
    vcore::model::describe_columns(data, 1, n_rows, static_cast<std::size_t>(n_cols), g, q, out,
                                   static_cast<int>(threads));
}
