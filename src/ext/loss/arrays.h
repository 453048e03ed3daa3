// Reading the loss callables' arrays in place: labels and weights as float32
// or float64 vectors of any stride, raw outputs as float64 rows of one or two
// values. Anything else is converted to float64 once.
#pragma once

#include "ext/frame/api.h"

#include "core/losses/driver.h"
#include "core/losses/init_score.h"

#include <pybind11/numpy.h>

namespace vx::loss {

// A numeric array held for the lifetime of the view.
struct Held {
    py::array array;
    py::ssize_t rows = 0;
};

// A one-dimensional float32/float64 vector; None gives an empty column when
// `allow_none`.
vcore::losses::Column column(py::handle obj, Held& held, const char* what, bool allow_none = false);

// Raw outputs with `count` values per row: a vector for one, an n x 2 array for two.
vcore::losses::Outputs outputs(py::handle obj, int count, Held& held, const char* what);

// The label and weight of a dataset holder, checked against the row count.
struct Labelled {
    Held label_held, weight_held;
    vcore::losses::Column label, weight;
    py::ssize_t rows;
};
Labelled labelled(py::handle dataset, py::ssize_t rows);

// The labels and row weights (or None) of one group of rows, for initial scores.
class LabelGroup {
public:
    LabelGroup(py::handle y_true, py::handle weight);
    // Weighted mean of a transform of the labels; the array library's error
    // when the weights sum to zero.
    double mean(vcore::losses::Transform t, double centre = 0.0) const;

private:
    Held y_held_, w_held_;
    vcore::losses::Column y_, w_;
};

// Raises the array library's error of a weighted mean whose weights sum to
// zero (a plain mean of no rows is NaN instead).
void check_weight_total(const vcore::losses::Column& weight, double total);

// The custom losses' objective, (grad, hess) in the raw-output layout, and
// evaluation, [(name, loss, False), ("l2", l2, False)], through the core driver.
py::object objective(const vcore::losses::LossParams& params, py::handle y_pred, py::handle dataset);
py::object feval(const vcore::losses::LossParams& params, py::handle name, py::handle y_pred, py::handle dataset);

// A list of Python floats.
py::list float_list(std::initializer_list<double> values);

// Reads a number as a double; the host's TypeError for anything else.
double number(py::handle obj);

}  // namespace vx::loss
