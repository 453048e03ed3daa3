// Pairwise summation in the array library's own order (blocks of 128 summed
// with eight running sums, halves split at multiples of 8), over values that
// are produced on the fly, so a fused pass sums bit for bit as a sum over a
// stored array of the same values would. K sums are carried at once.
#pragma once

#include <array>
#include <cstddef>

namespace vcore::losses {

template <int K>
using Sums = std::array<double, K>;

// `value(i, out)` writes the K values of element i into out[0..K-1].
template <int K, class F>
Sums<K> pairwise_sum(const F& value, std::ptrdiff_t lo, std::ptrdiff_t n) {
    Sums<K> res{};
    double v[K];
    if (n < 8) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            value(lo + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        return res;
    }
    if (n <= 128) {
        double r[8][K];
        for (int j = 0; j < 8; ++j) {
            value(lo + j, v);
            for (int k = 0; k < K; ++k) r[j][k] = v[k];
        }
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) {
                value(lo + i + j, v);
                for (int k = 0; k < K; ++k) r[j][k] += v[k];
            }
        for (int k = 0; k < K; ++k)
            res[k] = ((r[0][k] + r[1][k]) + (r[2][k] + r[3][k])) + ((r[4][k] + r[5][k]) + (r[6][k] + r[7][k]));
        for (; i < n; ++i) {
            value(lo + i, v);
            for (int k = 0; k < K; ++k) res[k] += v[k];
        }
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    Sums<K> a = pairwise_sum<K>(value, lo, n2);
    Sums<K> b = pairwise_sum<K>(value, lo + n2, n - n2);
    for (int k = 0; k < K; ++k) res[k] = a[k] + b[k];
    return res;
}

}  // namespace vcore::losses
