// The magnitude and sign-balance factors of the sample weights and their
// normalised product. Groups (symbols, or one group for all rows) are given
// as row codes 0..k-1; a negative code has no group.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vcore::losses {

// m_i = a_i + (U - R * L) / (R - 1) with a_i = |y_i|, optionally clipped into
// [L, U] of the row's group first; floored at 0.
void magnitude_factor(const double* y, std::ptrdiff_t ys, std::ptrdiff_t n, const std::int64_t* codes,
                      const double* lower, const double* upper, double ratio, bool clipped, double* out);

// Per group, P and N the masses (|y| or 1) of the positive and negative rows;
// factor N (positive rows), P (negative rows) or sqrt(P N) (others) times
// (P + N) / (P * negatives + N * positives). Missing factors take the mean of
// the others, or 1 when there is none.
void sign_balance_factor(const double* y, std::ptrdiff_t ys, std::ptrdiff_t n, const std::int64_t* codes,
                         std::ptrdiff_t groups, bool scale_adjusting, double* out);

// out = r * m * b over its mean; false (out untouched) when every product is 0.
bool normalized_product(const double* r, const double* m, const double* b, std::ptrdiff_t n, double* out);

}  // namespace vcore::losses
