/*
 * Finds, for each row, the time of its extreme log price up to its target row. Targets are first
 * mapped to grid positions, and then a single monotonic queue sweeps the rows.
 */
#include "core/labels/extreme_time.h"

#include <vector>

namespace vx::core::labels {

std::ptrdiff_t extreme_times(const int64_t* ts, ColI target, ColD lp, std::ptrdiff_t n, int64_t sign, double dti,
                             int64_t* out) {
    if (n == 0) return -1;
    std::vector<std::ptrdiff_t> target_idx(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // The position is derived from the grid spacing, and the row's time must equal the target
        // exactly; otherwise the offending row is returned.
        const double pos = static_cast<double>(target[i] - ts[0]) / 1e9 / dti;
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(pos);
        if (k < 0 || k >= n || ts[k] != target[i]) return i;
        target_idx[i] = k;
    }
    const double sg = static_cast<double>(sign);
    std::vector<std::ptrdiff_t> dq(n);  // each position is pushed once: a plain array with head and tail
    std::ptrdiff_t head = 0, tail = 0, j = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = ts[i];
        if (j < i) j = i;
        const std::ptrdiff_t k = target_idx[i];
        while (head < tail && dq[head] < i) ++head;
        while (j <= k) {
            while (head < tail && sg * lp[dq[tail - 1]] < sg * lp[j]) --tail;
            dq[tail++] = j++;
        }
        if (head < tail) out[i] = ts[dq[head]];
    }
    return -1;
}

}  // namespace vx::core::labels
