#include "core/labels/asof.h"

#include <cmath>
#include <vector>

namespace vx::core::labels {

namespace {

// The as-of merge's key checks: a missing key, then a descending one.
AsofStatus check_keys(const std::vector<double>& v, AsofStatus null_status, AsofStatus unsorted_status) {
    bool unsorted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) return null_status;
        if (i > 0 && v[i] < v[i - 1]) unsorted = true;
    }
    return unsorted ? unsorted_status : AsofStatus::ok;
}

}  // namespace

AsofStatus asof_targets(const RowIndex& idx, ColD cs, const uint8_t* is_first, double horizon,
                        AsofDirection direction, int64_t* out) {
    const std::ptrdiff_t n = idx.size();
    const int64_t* ts = idx.ts();
    std::vector<double> query(n), cand;
    std::vector<int64_t> cand_t;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        query[i] = cs[i] + horizon;
        if (is_first[i]) {
            cand.push_back(cs[i]);
            cand_t.push_back(ts[i]);
        }
    }
    AsofStatus st = check_keys(query, AsofStatus::left_null, AsofStatus::left_unsorted);
    if (st == AsofStatus::ok) st = check_keys(cand, AsofStatus::right_null, AsofStatus::right_unsorted);
    if (st != AsofStatus::ok) return st;

    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(cand.size());
    std::ptrdiff_t b = 0;  // candidates [0, b) are <= the query
    std::ptrdiff_t f = 0;  // candidates [0, f) are < the query
    bool found_any = false;
    int64_t carried = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = query[i];
        while (b < m && cand[b] <= v) ++b;
        while (f < m && cand[f] < v) ++f;
        std::ptrdiff_t hit = -1;
        const std::ptrdiff_t lo = b - 1, hi = f < m ? f : -1;
        if (direction == AsofDirection::backward) hit = lo;
        else if (direction == AsofDirection::forward) hit = hi;
        else if (lo >= 0 && hi >= 0) hit = (v - cand[lo]) <= (cand[hi] - v) ? lo : hi;
        else hit = lo >= 0 ? lo : hi;
        if (hit >= 0) {
            carried = cand_t[hit];
            found_any = true;
        }
        out[i] = found_any ? carried : idx.last();
    }
    return AsofStatus::ok;
}

}  // namespace vx::core::labels
