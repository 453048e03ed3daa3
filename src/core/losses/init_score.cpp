/*
 * Closed-form sums and a weighted quantile for initial scores. weighted_sums feeds transformed,
 * weighted labels straight into pairwise_sum. boundary_weighted_quantile sorts row indices, builds
 * running weights and picks a value by the boundary rule.
 */
#include "core/losses/init_score.h"

#include "core/losses/pairwise.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace vcore::losses {

namespace {

template <class T>
double at(const Column& c, std::ptrdiff_t i) {
    return static_cast<double>(static_cast<const T*>(c.p)[i * c.stride]);
}

double read(const Column& c, std::ptrdiff_t i) { return c.f32 ? at<float>(c, i) : at<double>(c, i); }

double apply(Transform t, double y, double centre) {
    if (t == Transform::identity) return y;
    if (t == Transform::absolute) return std::fabs(y);
    // Any transform other than identity and absolute is the squared deviation from centre.
    double d = y - centre;
    return d * d;
}

}  // namespace

WeightedSums weighted_sums(Column y, Column w, std::ptrdiff_t n, Transform t, double centre) {
    if (!w.p) {
        auto value = [&](std::ptrdiff_t i, double* out) { out[0] = apply(t, read(y, i), centre); };
        return {pairwise_sum<1>(value, 0, n)[0], static_cast<double>(n)};
    }
    auto value = [&](std::ptrdiff_t i, double* out) {
        double wi = read(w, i);
        out[0] = apply(t, read(y, i), centre) * wi;
        out[1] = wi;
    };
    Sums<2> s = pairwise_sum<2>(value, 0, n);
    return {s[0], s[1]};
}

double boundary_weighted_quantile(const double* values, std::ptrdiff_t vs, const double* weights,
                                  std::ptrdiff_t ws, std::ptrdiff_t n, double q) {
    std::vector<std::ptrdiff_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Ascending, missing values last, equal values in input order.
    std::stable_sort(order.begin(), order.end(), [&](std::ptrdiff_t a, std::ptrdiff_t b) {
        double x = values[a * vs], y = values[b * vs];
        // Two NaNs compare equal, so stable_sort keeps their input order.
        if (std::isnan(y)) return !std::isnan(x);
        return x < y;
    });
    auto weight = [&](std::ptrdiff_t k, double* out) { out[0] = weights[order[k] * ws]; };
    const double threshold = q * pairwise_sum<1>(weight, 0, n)[0];
    // First running sum not below the threshold (running sums in order).
    double running = 0.0;
    std::ptrdiff_t pos = n;
    double at_pos = 0.0;
    std::vector<double> cumulative(n);
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        running += weights[order[k] * ws];
        cumulative[k] = running;
    }
    // lower_bound needs running sums that never fall, so weights must not be negative. The total
    // is pairwise while the running sums are sequential, and the clamp below keeps pos in range if
    // the last running sum ends under the threshold.
    pos = std::lower_bound(cumulative.begin(), cumulative.end(), threshold) - cumulative.begin();
    if (pos > n - 1) pos = n - 1;
    at_pos = cumulative[pos];
    auto value = [&](std::ptrdiff_t k) { return values[order[std::min(k, n - 1)] * vs]; };
    // Example: values 1, 2, 3, 4 with unit weights. q = 0.5 meets 2 exactly at pos 1 and returns
    // 2.5. q = 0.25 meets 1 at pos 0 and returns 2. q = 0.6 stops at pos 2 and returns 3.
    if (at_pos == threshold) {
        if (q < 0.5) return value(pos + 1);
        if (q > 0.5) return value(pos);
        return (value(pos) + value(pos + 1)) / 2.0;
    }
    return value(pos);
}

}  // namespace vcore::losses
