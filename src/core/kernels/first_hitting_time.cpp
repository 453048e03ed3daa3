/*
 * Runs one pass per column, keeping pending start rows in a binary heap ordered by sign times
 * start value, so the root is the start that the current value has moved furthest from. Each row
 * is pushed first and then every reached start is popped and stamped with this row's time. A
 * threshold at or below zero therefore lets a row hit at itself. Starts never reached keep the
 * last time.
 */
#include "core/kernels/first_hitting_time.h"

#include <utility>
#include <vector>

namespace vx::core::kernels {

void first_hitting_time(Strided<std::int64_t> t, Strided2<double> x, double threshold, std::int64_t sign,
                        std::int64_t* out) {
    const std::ptrdiff_t n = x.rows;
    // Returning here avoids reading t[n - 1] on empty input.
    if (n == 0) return;
    const std::int64_t last = t[n - 1];
    const double sg = static_cast<double>(sign);
    std::vector<double> hv(n);        // start values
    std::vector<std::ptrdiff_t> hr(n);  // start rows
    for (std::ptrdiff_t c = 0; c < x.cols; ++c) {
        std::int64_t* col = out + c * n;
        for (std::ptrdiff_t r = 0; r < n; ++r) col[r] = last;
        std::ptrdiff_t size = 0;
        for (std::ptrdiff_t r = 0; r < n; ++r) {
            const double v = x(r, c);
            // push (v, r) and sift it up while its parent's key is strictly greater
            std::ptrdiff_t i = size++;
            hv[i] = v;
            hr[i] = r;
            const double key = sg * v;
            while (i > 0) {
                std::ptrdiff_t parent = (i - 1) / 2;
                if (!(sg * hv[parent] > key)) break;
                std::swap(hv[parent], hv[i]);
                std::swap(hr[parent], hr[i]);
                i = parent;
            }
            // every pending start reached at this row
            while (size > 0 && (v - hv[0]) * sg >= threshold) {
                col[hr[0]] = t[r];
                --size;
                // The last entry replaces the root and sifts down, keeping the heap property.
                hv[0] = hv[size];
                hr[0] = hr[size];
                std::ptrdiff_t j = 0;
                for (;;) {
                    std::ptrdiff_t taken = j;
                    const std::ptrdiff_t left = 2 * j + 1, right = 2 * j + 2;
                    if (left < size && sg * hv[taken] > sg * hv[left]) taken = left;
                    if (right < size && sg * hv[taken] > sg * hv[right]) taken = right;
                    if (taken == j) break;
                    std::swap(hv[taken], hv[j]);
                    std::swap(hr[taken], hr[j]);
                    j = taken;
                }
            }
        }
    }
}

}  // namespace vx::core::kernels
