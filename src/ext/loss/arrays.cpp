/*
 * Turns Python array-likes into strided views for the core loss code. as_array keeps an array as
 * it is when the core can read it directly, and otherwise makes one float64 copy. Each view's
 * array is stored in a Held so that the raw pointer stays valid for as long as the Held lives. The
 * row counts recorded there are what labelled, LabelGroup and objective compare. objective, feval
 * and LabelGroup::mean release the GIL only around the core call; weight-total errors are raised
 * afterwards, once the GIL is held again.
 */
#include "ext/loss/arrays.h"

#include <cstdint>
#include <string>

namespace vx::loss {

namespace {

// float32 or float64 in native order, aligned and with whole-element strides.
bool readable(const py::array& a) {
    py::dtype dt = a.dtype();
    // Only float32 and float64 pass; integers, float16 and long double are converted by as_array.
    if (dt.kind() != 'f' || (dt.itemsize() != 4 && dt.itemsize() != 8)) return false;
    char order = dt.byteorder();
    // '=' is native and '|' means byte order does not apply; an explicit marker is accepted only
    // when it matches the host.
    if (order != '=' && order != '|' && order != (PY_LITTLE_ENDIAN ? '<' : '>')) return false;
    if (reinterpret_cast<std::uintptr_t>(a.data()) % dt.itemsize() != 0) return false;
    // Strides must be whole elements, because the views divide them by the item size; negative
    // strides pass, since -8 % 8 is 0.
    for (py::ssize_t k = 0; k < a.ndim(); ++k)
        if (a.strides(k) % dt.itemsize() != 0) return false;
    return true;
}

py::array as_array(py::handle obj, bool float64_only) {
    py::object np = lib("np");
    py::array a = np.attr("asarray")(obj);
    // Outputs are read as double pointers, so float64_only also turns a float32 prediction array
    // into a float64 copy.
    if (readable(a) && (!float64_only || a.dtype().itemsize() == 8)) return a;
    return np.attr("array")(obj, py::arg("dtype") = np.attr("float64"));
}

}  // namespace

vcore::losses::Column column(py::handle obj, Held& held, const char* what, bool allow_none) {
    if (obj.is_none()) {
        // With allow_none an empty Column is returned; its null p is what labelled and
        // check_weight_total test for.
        if (!allow_none) raise_value_error(std::string("only support an array of ") + what);
        return {};
    }
    held.array = as_array(obj, false);
    if (held.array.ndim() != 1) raise_value_error(std::string("only support one-dimensional ") + what);
    held.rows = held.array.shape(0);
    py::ssize_t item = held.array.itemsize();
    // The stride is stored in elements, and the flag marks float32 data.
    return {held.array.data(), held.array.strides(0) / item, item == 4};
}

vcore::losses::Outputs outputs(py::handle obj, int count, Held& held, const char* what) {
    held.array = as_array(obj, true);
    const py::array& a = held.array;
    if (count == 1) {
        if (a.ndim() != 1) raise_value_error(std::string("only support one-dimensional ") + what);
        held.rows = a.shape(0);
        // A single output per row has no second column, so its column stride is 0.
        return {static_cast<const double*>(a.data()), a.strides(0) / 8, 0};
    }
    // The width must equal count exactly. A C-ordered n x 2 array gives a row stride of 2 and a
    // column stride of 1; a Fortran-ordered one gives 1 and n.
    if (a.ndim() != 2 || a.shape(1) != count)
        raise_value_error(std::string("only support ") + what + " of " + std::to_string(count) + " columns");
    held.rows = a.shape(0);
    return {static_cast<const double*>(a.data()), a.strides(0) / 8, a.strides(1) / 8};
}

Labelled labelled(py::handle dataset, py::ssize_t rows) {
    Labelled out;
    out.label = column(dataset.attr("label"), out.label_held, "labels");
    out.weight = column(dataset.attr("weight"), out.weight_held, "weights", true);
    out.rows = rows;
    // Rows are checked against the prediction rows; the weight length is checked only when weights
    // are present.
    if (out.label_held.rows != rows || (out.weight.p && out.weight_held.rows != rows))
        raise_value_error("only support one label and weight per prediction row");
    return out;
}

void check_weight_total(const vcore::losses::Column& weight, double total) {
    // Without weights a zero total is not raised, and the caller's division is left as it is.
    if (weight.p && total == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
        throw py::error_already_set();
    }
}

LabelGroup::LabelGroup(py::handle y_true, py::handle weight) {
    y_ = column(y_true, y_held_, "labels");
    w_ = column(weight, w_held_, "weights", true);
    // Both lengths come from the column calls above.
    if (w_.p && w_held_.rows != y_held_.rows) raise_value_error("only support one weight per label");
}

double LabelGroup::mean(vcore::losses::Transform t, double centre) const {
    vcore::losses::WeightedSums s;
    {
        py::gil_scoped_release nogil;
        // centre is passed through to the transform; moments uses this to centre squared
        // deviations on the mean.
        s = vcore::losses::weighted_sums(y_, w_, y_held_.rows, t, centre);
    }
    check_weight_total(w_, s.weight);
    // The weight check comes before the division, so zero weights raise instead of dividing by
    // zero.
    return s.value / s.weight;
}

py::object objective(const vcore::losses::LossParams& params, py::handle y_pred, py::handle dataset) {
    const int count = vcore::losses::output_count(params.kind);
    Held xh;
    vcore::losses::Outputs x = outputs(y_pred, count, xh, "y_pred");
    Held yh;
    vcore::losses::Column y = column(dataset.attr("label"), yh, "labels");
    if (yh.rows != xh.rows) raise_value_error("only support one label per prediction row");
    const py::ssize_t n = xh.rows;
    py::array grad, hess;
    // With several outputs the arrays are Fortran-ordered, so each output's n gradients sit
    // together, matching the n x count layout the core fills through g and h.
    if (count == 1) {
        grad = py::array_t<double>(n);
        hess = py::array_t<double>(n);
    } else {
        grad = py::array_t<double, py::array::f_style>({n, static_cast<py::ssize_t>(count)});
        hess = py::array_t<double, py::array::f_style>({n, static_cast<py::ssize_t>(count)});
    }
    double* g = static_cast<double*>(grad.mutable_data());
    double* h = static_cast<double*>(hess.mutable_data());
    {
        py::gil_scoped_release nogil;
        vcore::losses::objective(params, y, x, n, g, h);
    }
    return py::make_tuple(grad, hess);
}

py::object feval(const vcore::losses::LossParams& params, py::handle name, py::handle y_pred, py::handle dataset) {
    Held xh;
    vcore::losses::Outputs x = outputs(y_pred, vcore::losses::output_count(params.kind), xh, "y_pred");
    // The label and weight lengths are checked against the rows of y_pred.
    Labelled d = labelled(dataset, xh.rows);
    vcore::losses::Evaluation e;
    {
        py::gil_scoped_release nogil;
        e = vcore::losses::evaluate(params, d.label, d.weight, x, d.rows);
    }
    check_weight_total(d.weight, e.weight);
    py::list out;
    out.append(py::make_tuple(name, py::float_(e.loss), py::bool_(false)));
    out.append(py::make_tuple(py::str("l2"), py::float_(e.l2), py::bool_(false)));
    // The list is moved into the returned object instead of being copied by reference count.
    return std::move(out);
}

py::list float_list(std::initializer_list<double> values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

double number(py::handle obj) {
    // -1.0 is also the failure return, so only PyErr_Occurred tells a real -1 from an error.
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace vx::loss
