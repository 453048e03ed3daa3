// Typed views over Python buffers (numpy arrays, read-only and strided ones
// included) and new column-major float64 arrays, for handing data to the core.
#pragma once

#include "ext/frame/api.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace vx {

// A read-only view of a 1-D or 2-D buffer of T; strides in elements. Holds the
// buffer for its lifetime.
template <class T>
class View {
public:
    View(py::handle obj, int ndim, const char* what) {
        py::object arr = py::reinterpret_borrow<py::object>(obj);
        if (!py::isinstance<py::buffer>(arr)) arr = lib("np").attr("asarray")(arr);
        info_ = py::buffer(arr).request();
        if (info_.itemsize != sizeof(T) || !format_ok(info_.format))
            raise_value_error(std::string("only support ") + (is_float() ? "float64" : "int64") + " data for " + what);
        if (info_.ndim != ndim)
            raise_value_error(std::string("only support ") + std::to_string(ndim) + "-dimensional data for " + what);
        for (py::ssize_t s : info_.strides)
            if (s % static_cast<py::ssize_t>(sizeof(T)) != 0)
                raise_value_error(std::string("only support aligned data for ") + what);
        data_ = static_cast<const T*>(info_.ptr);
    }
    const T* data() const { return data_; }
    py::ssize_t size(int axis = 0) const { return info_.shape[axis]; }
    py::ssize_t stride(int axis = 0) const { return info_.strides[axis] / static_cast<py::ssize_t>(sizeof(T)); }
    T operator()(py::ssize_t i) const { return data_[i * stride(0)]; }
    T operator()(py::ssize_t i, py::ssize_t j) const { return data_[i * stride(0) + j * stride(1)]; }
    // Column j of a 2-D view: first element and element stride.
    const T* column(py::ssize_t j) const { return data_ + j * stride(1); }

private:
    static constexpr bool is_float() { return std::is_floating_point_v<T>; }
    static bool format_ok(const std::string& f) {
        if constexpr (std::is_floating_point_v<T>) return f == "d" || f == "<d" || f == "=d";
        else return f == "l" || f == "q" || f == "<l" || f == "<q" || f == "=l" || f == "=q";
    }
    py::buffer_info info_;
    const T* data_ = nullptr;
};

using F64View = View<double>;
using I64View = View<int64_t>;

// A new float64 array of shape (rows, cols) in column-major order, so each
// column is contiguous.
inline py::array_t<double, py::array::f_style> new_f64_matrix(py::ssize_t rows, py::ssize_t cols) {
    return py::array_t<double, py::array::f_style>({rows, cols});
}

inline py::array_t<double> new_f64_vector(py::ssize_t n) { return py::array_t<double>(n); }

}  // namespace vx
