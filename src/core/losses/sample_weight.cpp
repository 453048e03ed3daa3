/*
 * Computes per-row sample-weight factors from targets `y` (read `ys` apart) and group codes.
 * magnitude_factor shifts |y| by a constant taken from the row's group bounds. sign_balance_factor
 * weights each group's positive and negative rows so that both sides carry equal weighted mass.
 * normalized_product multiplies three factor arrays and scales the result to a mean of 1. The
 * functions share no state and can be called in any order.
 */
#include "core/losses/sample_weight.h"

#include "core/losses/pairwise.h"

#include <cmath>
#include <limits>
#include <vector>

namespace vcore::losses {

namespace {

// The array library's maximum and minimum: a missing operand gives a missing result.
double max_of(double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : (a < b ? b : a); }
// Adding the operands when one is NaN returns NaN, so clipping a row with no group gives a missing
// value rather than a bound.
double min_of(double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : (b < a ? b : a); }

}  // namespace

void magnitude_factor(const double* y, std::ptrdiff_t ys, std::ptrdiff_t n, const std::int64_t* codes,
                      const double* lower, const double* upper, double ratio, bool clipped, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double a = std::fabs(y[i * ys]);
        // A negative code gives NaN bounds, so m is NaN; `m < 0.0` is false for NaN, so the
        // missing value reaches out[i] unfloored.
        double lo = codes[i] < 0 ? nan : lower[codes[i]], hi = codes[i] < 0 ? nan : upper[codes[i]];
        if (clipped) a = min_of(max_of(a, lo), hi);
        // With clipping, m runs from (U - L) / (R - 1) at a = L to R (U - L) / (R - 1) at a = U, a
        // spread of exactly R; for example L 1, U 5, R 2 gives 4 to 8.
        double m = a + (hi - ratio * lo) / (ratio - 1.0);
        out[i] = m < 0.0 ? 0.0 : m;
    }
}

void sign_balance_factor(const double* y, std::ptrdiff_t ys, std::ptrdiff_t n, const std::int64_t* codes,
                         std::ptrdiff_t groups, bool scale_adjusting, double* out) {
    std::vector<double> pos(groups, 0.0), neg(groups, 0.0), pos_count(groups, 0.0), neg_count(groups, 0.0);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::int64_t g = codes[i];
        if (g < 0) continue;
        double v = y[i * ys];
        double mass = scale_adjusting ? std::fabs(v) : 1.0;
        // Rows with y of zero (or NaN) enter neither side's mass or count.
        if (v > 0.0) {
            pos[g] += mass;
            pos_count[g] += 1.0;
        } else if (v < 0.0) {
            neg[g] += mass;
            neg_count[g] += 1.0;
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::int64_t g = codes[i];
        if (g < 0) {
            out[i] = nan;
            continue;
        }
        double p = pos[g], q = neg[g];
        // Example with |y| masses: two positive rows with p 3 and one negative with q 1 give 4 /
        // (3 + 2) = 0.8; positives get 0.8 each and the negative 2.4, so each side's |y| times
        // weight is 2.4. A group with one side empty gets 0 times infinity, which is NaN, and is
        // filled below.
        double normalizer = (p + q) / (p * neg_count[g] + q * pos_count[g]);
        double v = y[i * ys];
        double base = v > 0.0 ? q : (v < 0.0 ? p : std::sqrt(p * q));
        out[i] = base * normalizer;
    }
    // Missing factors: the mean of the present ones, or 1 when none is present.
    auto present = [&](std::ptrdiff_t i, double* o) {
        bool ok = !std::isnan(out[i]);
        o[0] = ok ? out[i] : 0.0;
        o[1] = ok ? 1.0 : 0.0;
    };
    // Column 0 sums the present factors and column 1 counts them.
    Sums<2> s = pairwise_sum<2>(present, 0, n);
    if (s[1] == static_cast<double>(n)) return;
    double fill = s[1] > 0.0 ? s[0] / s[1] : 1.0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (std::isnan(out[i])) out[i] = fill;
}

bool normalized_product(const double* r, const double* m, const double* b, std::ptrdiff_t n, double* out) {
    bool any = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = r[i] * m[i] * b[i];
        if (out[i] != 0.0) any = true;
    }
    // When every product is zero, the result is left undivided.
    if (!any) return false;
    auto value = [&](std::ptrdiff_t i, double* o) { o[0] = out[i]; };
    double mean = pairwise_sum<1>(value, 0, n)[0] / static_cast<double>(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] /= mean;
    return true;
}

}  // namespace vcore::losses
