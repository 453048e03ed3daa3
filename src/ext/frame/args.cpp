// Argument readers shared by every unit: numbers read from Python values with
// Python's error kinds, and the decimal text of whole-valued numbers.
#include "ext/frame/api.h"

#include <cmath>

namespace vx {

// Texts, bytes and bytearrays are iterable item by item, so the number checks and list readers use
// this test to keep them out.
bool is_text_like(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

// PyNumber_Check accepts anything with an int or float conversion, so texts and complex numbers
// are ruled out first: "3" and 3j are refused, while 7, 2.5 and np.float32(1.5) pass.
bool is_real_number(py::handle obj) {
    return !is_text_like(obj) && !PyComplex_Check(obj.ptr()) && (PyIndex_Check(obj.ptr()) || PyNumber_Check(obj.ptr()));
}

// Getting an iterator and dropping it at once consumes nothing, since iter() of an iterator
// returns the iterator itself. Only a TypeError means "not iterable"; any other error propagates.
bool is_iterable(py::handle obj) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (it) {
        Py_DECREF(it);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

namespace {

// Whole values within the int64 range (2**63 itself excluded).
bool whole_in_range(double d) {
    // -2**63 is exactly representable, and 2**63 is excluded because casting it to int64 would
    // overflow. A double just below 2**63 rounds up to 2**63 and is refused; NaN and the
    // infinities fail isfinite.
    return std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

}  // namespace

double real_arg(py::handle obj, const char* name) {
    const std::string refusal = std::string("only support a number for ") + name + ", got " + vx::repr(obj);
    if (!is_real_number(obj)) raise_type_error(refusal);
    // An int too large for a double raises OverflowError, which propagates. A TypeError from an
    // object that passed is_real_number but cannot be converted becomes the "only support a
    // number" refusal.
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();  // e.g. an int beyond float
        PyErr_Clear();
        raise_type_error(refusal);
    }
    return v;
}

int64_t whole_arg(py::handle obj, const char* name) {
    const auto refusal = [&] { return std::string("only support integer ") + name + ", got " + vx::repr(obj); };
    // Index-like values are read exactly rather than through a double, so 2**53+1 keeps its last
    // digit. A value beyond long long, such as 2**63, sets the overflow flag and is refused with
    // ValueError.
    if (PyIndex_Check(obj.ptr())) {
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
        if (!idx) throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) raise_value_error(refusal());
        return v;
    }
    // The float path: 6.0 gives 6, 6.5 or NaN give ValueError, and "6" gives TypeError. Here every
    // conversion error is turned into the TypeError refusal.
    if (!is_real_number(obj)) raise_type_error(refusal());
    const double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error(refusal());
    }
    if (!whole_in_range(d)) raise_value_error(refusal());
    return static_cast<int64_t>(d);
}

py::object held_list(py::handle obj) {
    py::object pd = lib("pd");
    const py::object kinds = py::make_tuple(lib("np").attr("ndarray"), pd.attr("Series"), pd.attr("Index"));
    const int held = PyObject_IsInstance(obj.ptr(), kinds.ptr());
    if (held < 0) throw py::error_already_set();
    // Values of other types, and 0-d arrays (shape ()), are returned unchanged. A Series has shape
    // (n,), so its values are listed: np.array([1, 2]) gives [1, 2].
    if (held == 0 || py::len(obj.attr("shape")) == 0) return py::reinterpret_borrow<py::object>(obj);
    return obj.attr("tolist")();
}

py::object by_position(py::handle obj) {
    const int series = PyObject_IsInstance(obj.ptr(), lib("pd").attr("Series").ptr());
    if (series < 0) throw py::error_already_set();
    return series == 1 ? obj.attr("iloc") : py::reinterpret_borrow<py::object>(obj);
}

void list_arg(py::handle obj, const char* name, const char* what) {
    if (is_text_like(obj))
        raise_type_error(std::string("only support a list of ") + what + " for " + name + ", got " + vx::repr(obj));
}

void limits_arg(py::handle obj, const char* name) {
    list_arg(obj, name, "two limits");
    py::object pair = held_list(obj);
    // A value that is not a sequence, such as a number, a dict or a set, is left to the step that
    // reads it.
    if (!PySequence_Check(pair.ptr())) return;
    // a pair inside a list (or a 2-D array's rows) would be taken as one limit
    if (PyList_Check(pair.ptr()) || PyTuple_Check(pair.ptr()))
        for (py::handle limit : py::tuple(pair))
            if (!is_text_like(limit) && is_iterable(limit))
                raise_type_error(std::string("only support a list of two limits for ") + name + ", got " +
                                 vx::repr(obj));
    const Py_ssize_t n = PySequence_Size(pair.ptr());
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    // Only two-item sequences are compared; [1, 2, 3] passes here.
    if (n != 2) return;
    py::object lower = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 0));
    py::object upper = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 1));
    if (!lower || !upper) {
        PyErr_Clear();
        return;
    }
    // Texts, None and other non-numbers are not compared: ["a", "b"] and [None, 5] pass.
    if (!is_real_number(lower) || !is_real_number(upper)) return;
    const double lo = PyFloat_AsDouble(lower.ptr());
    const double hi = PyFloat_AsDouble(upper.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    // [0.9, 0.1] is refused, while equal ends such as [0.1, 0.1] pass. A NaN end compares false,
    // so it passes as well.
    if (lo > hi)
        raise_value_error(std::string("only support ") + name + " with the lower limit at most the upper one, got " +
                          vx::repr(obj));
}

namespace {

// Whether a setting tests true; `known` is false where it cannot tell.
bool set_quietly(py::handle value, bool& known) {
    const int r = PyObject_IsTrue(value.ptr());
    known = r >= 0;
    if (r < 0) {
        // Only Exception subclasses count as "cannot tell"; KeyboardInterrupt and other base
        // exceptions propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return r == 1;
}

}  // namespace

void limits_in_use_arg(py::handle vlimits, py::handle qlimits) {
    bool known = false;
    // held_list runs first, so np.array([0]) becomes [0], which is true. An array's own truth
    // would be false here. When vlimits' truth is unknown, qlimits is not checked at all. When
    // vlimits is None, qlimits is checked instead.
    if (set_quietly(held_list(vlimits), known)) return limits_arg(vlimits, "vlimits");
    if (known && set_quietly(held_list(qlimits), known)) limits_arg(qlimits, "qlimits");
}

std::string key_text(py::handle obj) {
    // Ints skip this branch and take str(), which is exact. Floats that hold whole values give
    // their integer text: 10.0 gives "10" and 1e18 gives "1000000000000000000". 10.5, and 1e19
    // (beyond int64), keep str()'s form.
    if (!PyIndex_Check(obj.ptr()) && is_real_number(obj)) {
        const double d = PyFloat_AsDouble(obj.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (whole_in_range(d)) return std::to_string(static_cast<int64_t>(d));
    }
    return str(obj);
}

}  // namespace vx
