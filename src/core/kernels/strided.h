// Read-only strided views over plain memory, strides in elements (any sign).
#pragma once

#include <cstddef>

namespace vcore {

template <class T>
struct Strided1 {
    const T* p;
    std::ptrdiff_t s;
    T operator[](std::ptrdiff_t i) const { return p[i * s]; }
};

template <class T>
struct Strided2 {
    const T* p;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t rs;  // row stride
    std::ptrdiff_t cs;  // column stride
    T operator()(std::ptrdiff_t r, std::ptrdiff_t c) const { return p[r * rs + c * cs]; }
};

}  // namespace vcore
