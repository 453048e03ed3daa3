// The strided views of the core: read-only windows over plain memory, strides
// counted in elements (any sign). One column is a Strided<T>, a table a
// Strided2<T> whose column(c) is a Strided<T>. The rolling statistics, the
// kernels and the feature families all read their inputs through these.
#pragma once

#include <cstddef>

namespace vx::core {

template <class T>
struct Strided {
    const T* p = nullptr;
    std::ptrdiff_t stride = 1;
    T operator[](std::ptrdiff_t i) const { return p[i * stride]; }
    // Every k-th element from element i on.
    Strided every(std::ptrdiff_t i, std::ptrdiff_t k) const { return {p + i * stride, stride * k}; }
};

template <class T>
struct Strided2 {
    const T* p = nullptr;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t rs = 1;  // row stride
    std::ptrdiff_t cs = 0;  // column stride
    T operator()(std::ptrdiff_t r, std::ptrdiff_t c) const { return p[r * rs + c * cs]; }
    Strided<T> column(std::ptrdiff_t c) const { return {p + c * cs, rs}; }
};

}  // namespace vx::core
