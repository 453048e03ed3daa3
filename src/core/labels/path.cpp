/*
 * Builds the row lookup and maps each row's target time to a row number.
 */
#include "core/labels/path.h"

#include <algorithm>

namespace vx::core::labels {

RowIndex::RowIndex(const int64_t* ts, std::ptrdiff_t n) : ts_(ts), n_(n) {
    if (n < 2) return;
    const int64_t step = ts[1] - ts[0];
    // step_ stays 0, forcing binary search, unless there are at least two rows, a positive first
    // gap, and every later gap equals it.
    if (step <= 0) return;
    for (std::ptrdiff_t i = 2; i < n; ++i)
        if (ts[i] - ts[i - 1] != step) return;
    step_ = step;
    inv_step_ = 1.0 / static_cast<double>(step);
}

std::ptrdiff_t RowIndex::search(int64_t t) const {
    const int64_t* it = std::lower_bound(ts_, ts_ + n_, t);
    // Only an exact match counts; a time between rows gives -1.
    if (it == ts_ + n_ || *it != t) return -1;
    return it - ts_;
}

std::ptrdiff_t target_rows(const RowIndex& idx, ColI target, std::ptrdiff_t* out) {
    std::ptrdiff_t bad = -1;
    for (std::ptrdiff_t i = 0; i < idx.size(); ++i) {
        out[i] = idx.row(target[i]);
        if (out[i] < 0 && bad < 0) bad = i;
    }
    return bad;
}

}  // namespace vx::core::labels
