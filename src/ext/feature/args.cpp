/*
 * Turns Python values and run-wide constants into checked int64 and double settings. read_int is
 * the base conversion and read_int_at_least adds a lower bound. dump_time_interval and
 * read_merge_step build on read_int_at_least with extra limits. nan_limit applies its own number
 * check to a float constant. Every refusal goes through raise_type_error or raise_value_error with
 * a message naming the argument and giving its repr.
 */
#include "ext/feature/args.h"

#include "core/rolling/grid.h"

#include <cmath>
#include <limits>
#include <string>

namespace vx::feature {

namespace {

// Used to keep DUMP_TIME_INTERVAL seconds expressible in int64 nanoseconds.
constexpr int64_t kNsPerSecond = 1000000000;

std::string refusal(const char* name, py::handle v) {
    return std::string("only support integer ") + name + ", got " + vx::repr(v);
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

}  // namespace

int64_t read_int(py::handle v, const char* name) {
    // Index-like values are taken first and exactly, so a large int never passes through a double
    // and loses precision.
    if (PyIndex_Check(v.ptr())) {
        PyObject* idx = PyNumber_Index(v.ptr());
        if (!idx) throw py::error_already_set();
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int beyond 64 bits becomes a ValueError with the uniform message rather than Python's
        // OverflowError.
        if (overflow) raise_value_error(refusal(name, v));
        return x;
    }
    // Text and complex values are refused outright even when they support numeric protocols.
    if (is_text(v) || !PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr())) raise_type_error(refusal(name, v));
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        // The conversion error is cleared so that the uniform TypeError replaces it.
        PyErr_Clear();
        raise_type_error(refusal(name, v));
    }
    // whole values within the int64 range (2**63 itself excluded)
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        raise_value_error(refusal(name, v));
    // The cast is exact because d is whole and inside [-2**63, 2**63). For example, 3.0 gives 3,
    // 2.5 is refused, and 2**63 is refused because the cast would overflow.
    return static_cast<int64_t>(d);
}

int64_t read_int_at_least(py::handle v, const char* name, int64_t least) {
    const int64_t x = read_int(v, name);
    if (x < least)
        raise_value_error(std::string("only support ") + name + " of at least " + std::to_string(least) + ", got " +
                          vx::repr(v));
    return x;
}

int64_t dump_time_interval() {
    const int64_t dti = read_int_at_least(constant("DUMP_TIME_INTERVAL"), "DUMP_TIME_INTERVAL", 1);
    // Integer division makes the cap max/1e9 = 9223372036, so 9223372037 seconds is refused.
    if (dti > std::numeric_limits<int64_t>::max() / kNsPerSecond)
        raise_value_error("only support DUMP_TIME_INTERVAL whose length fits in 64-bit nanoseconds, got " +
                          std::to_string(dti));
    return dti;
}

int64_t read_merge_step(py::handle v, int64_t dti) {
    const int64_t m = read_int_at_least(v, "merge_step", 1);
    // merge_step_fits decides the limit. The message only reports the refusal.
    if (!core::rolling::merge_step_fits(m, dti))
        raise_value_error("only support merge_step whose bar length fits in 64-bit nanoseconds, got " + vx::repr(v));
    return m;
}

double nan_limit() {
    py::object v = constant("ROLLING_WINDOW_NAN_LIMIT");
    if (is_text(v) || !PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr()))
        raise_type_error("only support a number for ROLLING_WINDOW_NAN_LIMIT, got " + vx::repr(v));
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error("only support a number for ROLLING_WINDOW_NAN_LIMIT, got " + vx::repr(v));
    }
    // The negated form also refuses NaN, since every comparison with NaN is false.
    if (!(d >= 0.0 && d < 1.0)) raise_value_error("only support ROLLING_WINDOW_NAN_LIMIT in [0, 1)");
    return d;
}

}  // namespace vx::feature
