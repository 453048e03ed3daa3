// Descriptive statistics of groups of rows of float64 columns: count, mean,
// sample standard deviation, min, linear-interpolated percentiles, max, and
// the bias-corrected skewness and excess kurtosis, with missing values left
// out. Sums follow numpy's pairwise order over the group's rows in row order
// (missing values counted as zero), so means match the table library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcore::model {

// numpy's pairwise summation of n contiguous values.
double pairwise_sum(const double* a, std::size_t n);

// Number of outputs per group: count, mean, std, min, the percentiles, max, skew, kurt.
inline std::size_t describe_width(std::size_t n_percentiles) { return n_percentiles + 7; }

// Working space of describe_values, reused from call to call by its owner.
struct DescribeScratch {
    std::vector<double> values, tmp, adj2, adj3, adj4;
};

// Statistics of `n` values (row order, NaN for missing) into `out`
// (describe_width entries; NaN where a statistic is undefined). `qs` are the
// percentile fractions in increasing order.
void describe_values(const double* values, std::size_t n, const std::vector<double>& qs, double* out,
                     DescribeScratch& scratch);

// Groups of rows: group g holds rows[offsets[g]] .. rows[offsets[g + 1] - 1], in row order.
struct Groups {
    const std::int64_t* rows;
    const std::int64_t* offsets;
    std::size_t count;
};

// For each of `n_cols` columns (column j starts at data + j * col_stride,
// rows `row_stride` apart), the statistics of every group, written to
// out[(j * groups.count + g) * width ...]. Columns run on up to `threads`
// threads of the core's pool (its own count where `threads` is 0 or less);
// each column is one pass over its groups.
void describe_columns(const double* data, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::size_t n_cols,
                      const Groups& groups, const std::vector<double>& qs, double* out, int threads = 0);

}  // namespace vcore::model
