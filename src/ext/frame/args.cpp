// Argument readers shared by every unit: numbers read from Python values with
// Python's own error kinds, and the decimal text of whole-valued numbers.
#include "ext/frame/api.h"

#include <cmath>

namespace vx {

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool is_text_like(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

// A float value that is not an integer type: Python floats and numpy floating scalars.
bool float_like(py::handle obj) {
    return PyFloat_Check(obj.ptr()) || (!PyIndex_Check(obj.ptr()) && PyNumber_Check(obj.ptr()) && !is_text_like(obj));
}

}  // namespace

double real_arg(py::handle obj, const char* name) {
    if (is_text_like(obj) || !(PyIndex_Check(obj.ptr()) || PyNumber_Check(obj.ptr())))
        raise_type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be a real number, not " + type_name(obj));
    }
    return v;
}

int64_t whole_arg(py::handle obj, const char* name) {
    if (PyIndex_Check(obj.ptr())) {
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
        if (!idx) throw py::error_already_set();
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow) raise_value_error(std::string("only support ") + name + " that fits in 64 bits");
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    if (!float_like(obj)) raise_type_error(std::string(name) + " must be an integer, not " + type_name(obj));
    double v = real_arg(obj, name);
    if (!std::isfinite(v) || v != std::trunc(v))
        raise_value_error(std::string("only support a whole number as ") + name + ", got " + vx::repr(obj));
    if (std::fabs(v) >= 9.2233720368547758e18)
        raise_value_error(std::string("only support ") + name + " that fits in 64 bits");
    return static_cast<int64_t>(v);
}

std::string key_text(py::handle obj) {
    if (!PyIndex_Check(obj.ptr()) && float_like(obj)) {
        double v = PyFloat_AsDouble(obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2233720368547758e18)
            return std::to_string(static_cast<int64_t>(v));
    }
    return str(obj);
}

}  // namespace vx
