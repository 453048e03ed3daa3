// The typed kernels of `engine`: weighted quantile, rolling weighted quantile
// over merged bars and first hitting time. Arrays come in as read-only views
// of any strides; sizes are checked here so the core never reads outside them.
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include "core/kernels/first_hitting_time.h"
#include "core/kernels/weighted_quantile.h"

#include <cstdint>
#include <limits>

namespace {

// A 32-bit signed integer argument, converted as the host converts indexes.
std::int64_t int32_arg(py::handle obj) {
    // PyNumber_Index accepts ints and objects with __index__ but refuses floats with a TypeError.
    // The result is stolen into a py::object, so the temporary int is released on every exit path,
    // including the throws below.
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // -1 is also a valid value, so it means failure only when an error is pending.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Anything outside int32 raises OverflowError. For example, 2147483647 passes and 2147483648
    // is refused. The value is returned widened to int64, so later comparisons with array sizes
    // cannot overflow.
    if (overflow || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw py::error_already_set();
    }
    return v;
}

double float_arg(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is a legitimate float, so only a pending error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Only the data pointer and the first-axis stride are passed, with no length. The size checks in
// each caller are what keep the core inside the array.
vx::core::Strided<double> strided1(const vx::F64View& v) { return {v.data(), v.stride(0)}; }
vx::core::Strided2<double> strided2(const vx::F64View& v) {
    return {v.data(), v.size(0), v.size(1), v.stride(0), v.stride(1)};
}

py::object calculate_weighted_quantile(vx::Args a) {
    vx::F64View values(a[0], 1, "values");
    vx::F64View weights(a[1], 1, "weights");
    const std::int64_t n_total = int32_arg(a[2]);
    const double q = float_arg(a[3]);
    // This check runs before the length check, so a negative n_total gets this message rather than
    // the length refusal.
    if (n_total < 0) throw py::value_error("negative dimensions are not allowed");  // numpy's own text
    // Both lengths bound n_total. For example, with 5 values and 4 weights, n_total 5 is refused
    // because weights[4] would be read.
    if (n_total > values.size() || n_total > weights.size())
        throw py::value_error("only support n_total up to the lengths of values and weights");
    double result;
    {
        // Only the core call runs without the GIL. The views and arguments were all read into C++
        // values before this point.
        py::gil_scoped_release nogil;
        result = vx::core::kernels::weighted_quantile(strided1(values), strided1(weights), n_total, q);
    }
    return py::float_(result);
}
vx::Define d_wq("", "calculate_weighted_quantile", "values, weights, n_total, q", &calculate_weighted_quantile);

py::object calculate_rolling_weighted_quantile(vx::Args a) {
    vx::F64View df(a[0], 2, "df_values");
    vx::F64View cdf(a[1], 2, "cdf_values");
    const std::int64_t merge_step = int32_arg(a[2]);
    const std::int64_t rolling_step = int32_arg(a[3]);
    const double q = float_arg(a[4]);
    const std::int64_t min_periods = int32_arg(a[5]);
    const std::int64_t start_idx = int32_arg(a[6]);
    // Zero is refused with Python's own division error, and before the sign checks, so 0 never
    // reaches the "positive" message.
    if (merge_step == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    if (merge_step < 0) throw py::value_error("only support a positive merge_step");
    if (rolling_step < 1) throw py::value_error("only support a positive rolling_step");
    if (min_periods < 1) throw py::value_error("only support a positive min_periods");
    if (start_idx < 0) throw py::value_error("only support a non-negative start_idx");
    // The cdf matrix must cover df in both dimensions. For example, df 10×3 with cdf 10×2 is
    // refused.
    if (cdf.size(0) < df.size(0) || cdf.size(1) < df.size(1))
        throw py::value_error("only support cdf_values at least the shape of df_values");
    // The output has df's shape and is allocated while the GIL is still held, since creating it
    // makes a Python object.
    auto out = vx::new_f64_matrix(df.size(0), df.size(1));
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        vx::core::kernels::rolling_weighted_quantile(strided2(df), strided2(cdf), merge_step, rolling_step, q, min_periods,
                                         start_idx, dst);
    }
    return out;
}
vx::Define d_rwq("", "calculate_rolling_weighted_quantile",
                 "df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx",
                 &calculate_rolling_weighted_quantile);

py::object find_first_hitting_time(vx::Args a) {
    vx::I64View t(a[0], 1, "tvalues");
    vx::F64View x(a[1], 2, "log_pvalues");
    const double threshold = float_arg(a[2]);
    const std::int64_t sign = int32_arg(a[3]);
    // Each row of log_pvalues pairs with one entry of tvalues, so 4 rows need exactly 4 tvalues.
    if (t.size() != x.size(0)) throw py::value_error("only support one entry of tvalues per row of log_pvalues");
    // The output is column-major with the same rows × columns as log_pvalues, so dst is handed to
    // the kernel as one contiguous column-major buffer.
    py::array_t<std::int64_t, py::array::f_style> out({x.size(0), x.size(1)});
    std::int64_t* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        vx::core::kernels::first_hitting_time({t.data(), t.stride(0)}, strided2(x), threshold, sign, dst);
    }
    return out;
}
vx::Define d_fht("", "find_first_hitting_time", "tvalues, log_pvalues, threshold, sign", &find_first_hitting_time);

}  // namespace
