// Python number and slice operations on objects, for the calculators that do
// their arithmetic on host objects (Python ints stay exact; engine expressions
// build their trees through the same protocol).
#pragma once

#include "ext/frame/api.h"

namespace vx::feature {

inline py::object steal_result(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object floordiv(py::handle a, py::handle b) { return steal_result(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline py::object modulo(py::handle a, py::handle b) { return steal_result(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object to_int(py::handle a) { return steal_result(PyNumber_Long(a.ptr())); }
// The slice start:stop (None for an open end), for `.loc[...]`.
inline py::object label_slice(py::handle start, py::handle stop) {
    return steal_result(PySlice_New(start.ptr(), stop.ptr(), Py_None));
}

}  // namespace vx::feature
