#include "core/labels/asof.h"

#include <cmath>
#include <limits>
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

// Matches the queries against candidate k = 0 .. m - 1 (value cv(k), time ct(k)).
template <class CandValue, class CandTime>
void match(const RowIndex& idx, ColD cs, double horizon, AsofDirection direction, std::ptrdiff_t m, CandValue cv,
           CandTime ct, int64_t* out) {
    const std::ptrdiff_t n = idx.size();
    std::ptrdiff_t b = 0;  // candidates [0, b) are <= the query
    std::ptrdiff_t f = 0;  // candidates [0, f) are < the query
    bool found_any = false;
    int64_t carried = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = cs[i] + horizon;
        while (b < m && cv(b) <= v) ++b;
        while (f < m && cv(f) < v) ++f;
        std::ptrdiff_t hit;
        const std::ptrdiff_t lo = b - 1, hi = f < m ? f : -1;
        if (direction == AsofDirection::backward) hit = lo;
        else if (direction == AsofDirection::forward) hit = hi;
        else if (lo >= 0 && hi >= 0) hit = (v - cv(lo)) <= (cv(hi) - v) ? lo : hi;
        else hit = lo >= 0 ? lo : hi;
        if (hit >= 0) {
            carried = ct(hit);
            found_any = true;
        }
        out[i] = found_any ? carried : idx.last();
    }
}

// Moves p past the rows of an ascending column for which below(value)
// holds. They form a prefix, so four rows are counted at once: the pointer
// mostly moves a row or two, and the one test per query is then predictable.
template <class Below>
void advance(ColD cs, std::ptrdiff_t n, std::ptrdiff_t& p, Below below) {
    while (p + 4 <= n) {
        const int c = int(below(cs[p])) + int(below(cs[p + 1])) + int(below(cs[p + 2])) + int(below(cs[p + 3]));
        p += c;
        if (c < 4) return;
    }
    while (p < n && below(cs[p])) ++p;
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
    match(idx, cs, horizon, direction, static_cast<std::ptrdiff_t>(cand.size()),
          [&](std::ptrdiff_t k) { return cand[k]; }, [&](std::ptrdiff_t k) { return cand_t[k]; }, out);
    return AsofStatus::ok;
}

bool asof_targets_monotonic(const RowIndex& idx, ColD cs, double horizon, AsofDirection direction, int64_t* out) {
    // In a non-decreasing clock the first row at or above a value starts its
    // run of equal values, so the pointers walk the rows themselves.
    const std::ptrdiff_t n = idx.size();
    double prev = -std::numeric_limits<double>::infinity();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = cs[i];
        if (!(v >= prev)) return false;  // a descent or a missing value
        prev = v;
    }
    const int64_t* ts = idx.ts();
    std::ptrdiff_t b = 0, run = -1;  // rows [0, b) are <= the query; run: start of the run holding b - 1
    std::ptrdiff_t f = 0;            // rows [0, f) are < the query
    bool found_any = false;
    int64_t carried = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = cs[i] + horizon;
        if (std::isnan(v)) return false;
        // only the pointers the direction reads: each stop costs a mispredicted branch
        if (direction != AsofDirection::forward) {
            const std::ptrdiff_t from = b;
            advance(cs, n, b, [v](double c) { return c <= v; });
            if (b > from && (run < 0 || cs[run] != cs[b - 1])) {
                run = b - 1;  // the start of the run of equal values holding b - 1
                while (run > 0 && cs[run - 1] == cs[run]) --run;
            }
        }
        if (direction != AsofDirection::backward) advance(cs, n, f, [v](double c) { return c < v; });
        std::ptrdiff_t hit;
        const std::ptrdiff_t lo = b > 0 ? run : -1, hi = f < n ? f : -1;
        if (direction == AsofDirection::backward) hit = lo;
        else if (direction == AsofDirection::forward) hit = hi;
        else if (lo >= 0 && hi >= 0) hit = (v - cs[lo]) <= (cs[hi] - v) ? lo : hi;
        else hit = lo >= 0 ? lo : hi;
        if (hit >= 0) {
            carried = ts[hit];
            found_any = true;
        }
        out[i] = found_any ? carried : idx.last();
    }
    return true;
}

}  // namespace vx::core::labels
