// Closed-form pieces of the initial scores: weighted means of a transform of
// the labels, and the weighted quantile with its boundary rule.
#pragma once

#include "core/losses/driver.h"

#include <cstddef>

namespace vcore::losses {

enum class Transform { identity, squared_deviation, absolute };

// Sum of w * t(y) and sum of w, pairwise (w = 1 without weights); the
// squared deviation is taken from `centre`.
struct WeightedSums {
    double value;
    double weight;
};
WeightedSums weighted_sums(Column y, Column w, std::ptrdiff_t n, Transform t, double centre = 0.0);

// Weighted quantile without interpolation: the first value, in a stable
// ascending order, at which the running weight reaches q times the total;
// exactly on a boundary a quantile below 0.5 takes the next value, above 0.5
// the value itself, and 0.5 the mean of both. Positions past the end are
// clamped to the last value. Requires n > 0 and a positive total weight.
double boundary_weighted_quantile(const double* values, std::ptrdiff_t vs, const double* weights,
                                  std::ptrdiff_t ws, std::ptrdiff_t n, double q);

}  // namespace vcore::losses
