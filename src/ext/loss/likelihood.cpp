// The two distributional losses: normal and Student-t negative
// log-likelihood, each with a location and a log (squared) scale per row.
#include "ext/loss/arrays.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

namespace vl = vcore::losses;

py::list unbounded_pairs() {
    py::list bounds;
    // One unbounded pair for the location and one for the log scale.
    for (int i = 0; i < 2; ++i) bounds.append(py::make_tuple(py::none(), py::none()));
    return bounds;
}

void base_init(vx::Args a) {
    // Each loss predicts two values per row and gives two signals.
    vx::unit("_loss", "Loss").attr("__init__")(a[0], a[1], a[2], unbounded_pairs(), a[3], 2, 2);
}

py::object normal_init(vx::Args a) {
    base_init(a);
    return py::none();
}
vx::Define d_n_init("NormalDistributionNLLLoss", "__init__", "self, name, init_method, is_init_score_shared",
                    &normal_init);

py::object t_init(vx::Args a) {
    base_init(a);
    // dof is stored after the base setup; the t initial score and the parameters below read it.
    py::setattr(a[0], "dof", a[4]);
    return py::none();
}
vx::Define d_t_init("TDistributionNLLLoss", "__init__", "self, name, init_method, is_init_score_shared, dof",
                    &t_init);

// Weighted mean of the labels and weighted population variance about it.
struct Moments {
    double mean, variance;
};
Moments moments(py::handle y_true, py::handle weight) {
    vx::loss::LabelGroup group(y_true, weight);
    double mean = group.mean(vl::Transform::identity);
    // The second pass centres on the first pass's mean, giving the weighted population variance.
    return {mean, group.mean(vl::Transform::squared_deviation, mean)};
}

// A variance floored at float32's smallest normal number, so that its
// logarithm and the hessian 1 / variance stay finite in float32.
double floored_log(double variance) {
    const double smallest = static_cast<double>(std::numeric_limits<float>::min());
    // Zero or tiny variances are floored; a NaN variance fails the comparison and stays NaN.
    return std::log(variance < smallest ? smallest : variance);
}

py::object normal_analytical(vx::Args a) {
    Moments m = moments(a[1], a[2]);
    // The second score is the log of the variance, the log squared scale.
    return vx::loss::float_list({m.mean, floored_log(m.variance)});
}
vx::Define d_n_an("NormalDistributionNLLLoss", "calculate_init_score_analytical", "self, y_true, weight",
                  &normal_analytical);

py::object t_analytical(vx::Args a) {
    Moments m = moments(a[1], a[2]);
    py::object dof = a[0].attr("dof");
    // dof is compared in Python, so any comparable object works; an error raises.
    int above = PyObject_RichCompareBool(dof.ptr(), py::int_(2).ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    py::list out;
    out.append(py::float_(m.mean));
    if (above) {
        double nu = vx::loss::number(dof);
        // A t variance is scale² · nu / (nu - 2), so the scale² is variance · (nu - 2) / nu: a
        // variance of 3 with nu = 6 gives 2, and log 2.
        out.append(py::float_(floored_log(m.variance * (nu - 2.0) / nu)));
    } else {
        // With dof at most 2 there is no finite variance to match, so the log scale starts at 0.
        out.append(py::int_(0));
    }
    return std::move(out);
}
vx::Define d_t_an("TDistributionNLLLoss", "calculate_init_score_analytical", "self, y_true, weight", &t_analytical);

vl::LossParams normal_params(py::handle) { return {vl::LossKind::normal}; }
// dof is read on every call, so a changed attribute takes effect at once.
vl::LossParams t_params(py::handle self) {
    vl::LossParams p{vl::LossKind::student_t};
    p.dof = vx::loss::number(self.attr("dof"));
    return p;
}

py::object normal_objective(vx::Args a) { return vx::loss::objective(normal_params(a[0]), a[1], a[2]); }
py::object t_objective(vx::Args a) { return vx::loss::objective(t_params(a[0]), a[1], a[2]); }
vx::Define d_n_obj("NormalDistributionNLLLoss", "objective", "self, y_pred, dataset", &normal_objective);
vx::Define d_t_obj("TDistributionNLLLoss", "objective", "self, y_pred, dataset", &t_objective);

py::object normal_feval(vx::Args a) { return vx::loss::feval(normal_params(a[0]), a[0].attr("name"), a[1], a[2]); }
py::object t_feval(vx::Args a) { return vx::loss::feval(t_params(a[0]), a[0].attr("name"), a[1], a[2]); }
vx::Define d_n_feval("NormalDistributionNLLLoss", "feval", "self, y_pred, dataset", &normal_feval);
vx::Define d_t_feval("TDistributionNLLLoss", "feval", "self, y_pred, dataset", &t_feval);

// Signal 0 the location, signal 1 the location over the scale.
py::object signals(vx::Args a) {
    vx::loss::Held xh;
    vl::Outputs x = vx::loss::outputs(a[1], 2, xh, "y_preds_raw");
    const py::ssize_t n = xh.rows;
    // Fortran order: signal 0 fills o[0..n) and signal 1 fills o[n..2n).
    py::array_t<double, py::array::f_style> out({n, static_cast<py::ssize_t>(2)});
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            const double* r = x.p + i * x.row_stride;
            o[i] = r[0];
            // sqrt(exp(s)) is the scale for a log squared scale s: r0 = 1 with s = log 4 gives 1 /
            // 2.
            o[n + i] = r[0] / std::sqrt(std::exp(r[x.col_stride]));
        }
    }
    return std::move(out);
}
vx::Define d_n_sig("NormalDistributionNLLLoss", "calculate_signals", "self, y_preds_raw", &signals);
vx::Define d_t_sig("TDistributionNLLLoss", "calculate_signals", "self, y_preds_raw", &signals);

}  // namespace
