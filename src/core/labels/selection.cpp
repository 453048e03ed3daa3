/*
 * Picks each row's label time from hitting and extreme candidates, and bounds or zeroes values.
 */
#include "core/labels/selection.h"

#include <algorithm>
#include <cmath>

namespace vx::core::labels {

void choose_hitting(ColI rise, ColI fall, ColI target, std::ptrdiff_t n, int64_t* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const int64_t hit = std::min(rise[i], fall[i]);
        // The earlier of the two hitting times wins. When both fall after the target, the target
        // time is used.
        out[i] = hit <= target[i] ? hit : target[i];
    }
}

void choose_extreme(ColD lp, ColI high, ColI low, ColI endpoint, const std::ptrdiff_t* high_rows,
                    const std::ptrdiff_t* low_rows, const std::ptrdiff_t* end_rows, std::ptrdiff_t n, double min_ret,
                    Choice choice, int64_t* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double high_ret = lp[high_rows[i]] - lp[i];
        const double low_ret = lp[low_rows[i]] - lp[i];
        // An extreme qualifies only when it moves in its own direction by at least min_ret.
        const bool high_ok = high_ret > 0 && high_ret >= min_ret;
        const bool low_ok = low_ret < 0 && low_ret <= -min_ret;
        int64_t t = endpoint[i];
        if (high_ok && low_ok) {
            switch (choice) {
                // Equal times fall to the low candidate.
                case Choice::first: t = high[i] < low[i] ? high[i] : low[i]; break;
                case Choice::last: t = high[i] > low[i] ? high[i] : low[i]; break;
                case Choice::dominant: {
                    const double h = std::fabs(high_ret), l = std::fabs(low_ret);
                    // Equal magnitudes fall back to the endpoint time.
                    t = h > l ? high[i] : (h < l ? low[i] : endpoint[i]);
                    break;
                }
                case Choice::endpoint: {
                    const double d = lp[end_rows[i]] - lp[i];
                    // The direction of the move to the endpoint row decides. No move keeps the
                    // endpoint.
                    t = d > 0 ? high[i] : (d < 0 ? low[i] : endpoint[i]);
                    break;
                }
            }
        } else if (high_ok) {
            t = high[i];
        } else if (low_ok) {
            t = low[i];
        }
        out[i] = t;
    }
}

void compress(ColD x, std::ptrdiff_t n, double m, Compression kind, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        double r = v;
        // Every kind except zero_small clamps to [-m, m]. For example, m = 5 turns 7 into 5.
        if (kind != Compression::zero_small) r = v < -m ? -m : (v > m ? m : v);
        // Every kind except clip zeroes values with |v| < m, so with m = 5, 3 becomes 0. NaN fails
        // both tests and stays NaN.
        if (kind != Compression::clip && std::fabs(v) < m) r = 0.0;
        out[i] = r;
    }
}

}  // namespace vx::core::labels
