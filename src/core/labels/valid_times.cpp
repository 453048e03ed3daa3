/*
 * Marks the rows where a symbol's horizon clock first takes each value, and maps each row to a
 * nearby marked row. Each row-map function reads the marks from first_occurrences in at most two
 * linear passes.
 */
#include "core/labels/valid_times.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace vx::core::labels {

namespace {

uint64_t value_key(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    // value_key gives every NaN one key and folds -0.0 into 0.0, so the hash set treats each of
    // those pairs as one value.
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
    uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
}

}  // namespace

void first_occurrences(ColD cs, std::ptrdiff_t n, uint8_t* is_first) {
    bool monotonic = true;
    for (std::ptrdiff_t i = 0; i < n && monotonic; ++i)
        monotonic = !std::isnan(cs[i]) && (i == 0 || cs[i] >= cs[i - 1]);
    if (monotonic) {
        // In a non-decreasing clock without NaN, equal values sit next to each other, so comparing
        // with the previous row finds the first of each.
        for (std::ptrdiff_t i = 0; i < n; ++i) is_first[i] = i == 0 || cs[i] != cs[i - 1];
        return;
    }
    std::unordered_set<uint64_t> seen;
    seen.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) is_first[i] = seen.insert(value_key(cs[i])).second;
}

void next_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out) {
    std::ptrdiff_t last = -1;
    for (std::ptrdiff_t i = n - 1; i >= 0 && last < 0; --i)
        if (is_first[i]) last = i;
    std::ptrdiff_t next = last;
    for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
        // Example: marks at rows 1 and 4 of six rows give out = [1, 4, 4, 4, 4, 4].
        out[i] = next;
        if (is_first[i]) next = i;
    }
}

void previous_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out) {
    std::ptrdiff_t first = -1;
    for (std::ptrdiff_t i = 0; i < n && first < 0; ++i)
        if (is_first[i]) first = i;
    std::ptrdiff_t prev = first;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = prev;
        if (is_first[i]) prev = i;
    }
}

void current_valid_rows(const uint8_t* is_first, std::ptrdiff_t n, std::ptrdiff_t* out) {
    std::ptrdiff_t cur = -1;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (is_first[i]) cur = i;
        out[i] = cur;
    }
}

}  // namespace vx::core::labels
