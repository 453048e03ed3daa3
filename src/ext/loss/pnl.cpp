// The PnL losses: the raw output read as a position (itself, its tanh, or
// itself over 1 + (s x)^2) in the label's return, net of a fee on its size.
#include "ext/loss/arrays.h"

#include <cmath>

namespace {

namespace vl = vcore::losses;

// Python's true division, so a zero sensitivity raises the host's error.
py::object divide(int numerator, py::handle denominator) {
    // Both operands are Python objects, so the quotient follows Python's rules: divide(-5, 2)
    // gives -2.5, and a zero denominator returns null with ZeroDivisionError set, which the next
    // line rethrows.
    PyObject* r = PyNumber_TrueDivide(py::int_(numerator).ptr(), denominator.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void base_init(vx::Args a, py::object lower, py::object upper) {
    py::list bounds;
    bounds.append(py::make_tuple(lower, upper));
    // The bounds are a list of one (lower, upper) tuple, passed to the base initializer between
    // init_method and is_init_score_shared; a[4] is the fee.
    vx::unit("_loss", "Loss").attr("__init__")(a[0], a[1], a[2], bounds, a[3], 1, 1);
    py::setattr(a[0], "fee", a[4]);
}

py::object pnl_init(vx::Args a) {
    base_init(a, py::int_(-1), py::int_(1));
    return py::none();
}
vx::Define d_p_init("PNLLoss", "__init__", "self, name, init_method, is_init_score_shared, fee", &pnl_init);

py::object soft_init(vx::Args a) {
    // The divisions run while the arguments are evaluated, so a zero sensitivity raises before the
    // base initializer runs or any attribute is set; sensitivity 2 gives the bounds (-2.5, 2.5).
    base_init(a, divide(-5, a[5]), divide(5, a[5]));
    py::setattr(a[0], "sensitivity", a[5]);
    return py::none();
}
vx::Define d_s_init("SoftPNLLoss", "__init__", "self, name, init_method, is_init_score_shared, fee, sensitivity",
                    &soft_init);

py::object normalized_init(vx::Args a) {
    // Sensitivity 4 gives the bounds (-0.25, 0.25).
    base_init(a, divide(-1, a[5]), divide(1, a[5]));
    py::setattr(a[0], "sensitivity", a[5]);
    return py::none();
}
vx::Define d_z_init("NormalizedPNLLoss", "__init__",
                    "self, name, init_method, is_init_score_shared, fee, sensitivity", &normalized_init);

// The weighted mean label over the weighted mean absolute label when the mean
// label is beyond the fee on either side.
struct Ratio {
    // False when the weighted mean label lies within [-fee, fee]; rho is then 0.
    bool beyond_fee;
    // Labels 0.02 and -0.01 with equal weights give mean 0.005 and mean absolute 0.015, so rho is
    // 1/3.
    double rho;
};
Ratio ratio(py::handle self, py::handle y_true, py::handle weight) {
    vx::loss::LabelGroup group(y_true, weight);
    double pnl = group.mean(vl::Transform::identity);
    double fee = vx::loss::number(self.attr("fee"));
    // The negated test sends a NaN mean to the within-fee case, as NaN fails both comparisons; a
    // mean exactly at plus or minus the fee also counts as within.
    if (!(pnl > fee || pnl < -fee)) return {false, 0.0};
    return {true, pnl / group.mean(vl::Transform::absolute)};
}

py::object score_list(const Ratio& r, double score) {
    py::list out;
    // Within the fee the list holds the integer 0, whatever score was passed.
    if (r.beyond_fee) out.append(py::float_(score));
    else out.append(py::int_(0));
    return std::move(out);
}

py::object pnl_analytical(vx::Args a) {
    Ratio r = ratio(a[0], a[1], a[2]);
    return score_list(r, r.rho);
}
vx::Define d_p_an("PNLLoss", "calculate_init_score_analytical", "self, y_true, weight", &pnl_analytical);

// artanh(rho) / s, kept inside the loss's own bounds (rho = +-1 would be infinite).
py::object soft_analytical(vx::Args a) {
    Ratio r = ratio(a[0], a[1], a[2]);
    if (!r.beyond_fee) return score_list(r, 0.0);
    // With rho 1/3 and sensitivity 2 the score is about 0.3466 / 2, about 0.173; a rho of plus or
    // minus 1 gives an infinite score, which the clamps below bring to the bounds.
    double score = std::atanh(r.rho) / vx::loss::number(a[0].attr("sensitivity"));
    // The first bounds tuple set by the initializer; either end may be None, which leaves that
    // side unclamped.
    py::object pair = a[0].attr("init_score_bounds")[py::int_(0)];
    py::object lower = pair[py::int_(0)], upper = pair[py::int_(1)];
    if (!lower.is_none() && score < vx::loss::number(lower)) score = vx::loss::number(lower);
    if (!upper.is_none() && score > vx::loss::number(upper)) score = vx::loss::number(upper);
    return score_list(r, score);
}
vx::Define d_s_an("SoftPNLLoss", "calculate_init_score_analytical", "self, y_true, weight", &soft_analytical);

py::object normalized_analytical(vx::Args a) {
    Ratio r = ratio(a[0], a[1], a[2]);
    if (!r.beyond_fee) return score_list(r, 0.0);
    // Not clamped: rho 1/3 with sensitivity 4 gives 1/12.
    return score_list(r, r.rho / vx::loss::number(a[0].attr("sensitivity")));
}
vx::Define d_z_an("NormalizedPNLLoss", "calculate_init_score_analytical", "self, y_true, weight",
                  &normalized_analytical);

vl::LossParams params(py::handle self, vl::LossKind kind) {
    vl::LossParams p{kind};
    p.fee = vx::loss::number(self.attr("fee"));
    // PNLLoss sets no sensitivity attribute, so it is read only for the other two kinds.
    if (kind != vl::LossKind::pnl) p.sensitivity = vx::loss::number(self.attr("sensitivity"));
    return p;
}

// One instantiation per kind gives each registration its own plain function pointer.
template <vl::LossKind K>
py::object objective(vx::Args a) {
    return vx::loss::objective(params(a[0], K), a[1], a[2]);
}
template <vl::LossKind K>
py::object feval(vx::Args a) {
    return vx::loss::feval(params(a[0], K), a[0].attr("name"), a[1], a[2]);
}

vx::Define d_p_obj("PNLLoss", "objective", "self, y_pred, dataset", &objective<vl::LossKind::pnl>);
vx::Define d_s_obj("SoftPNLLoss", "objective", "self, y_pred, dataset", &objective<vl::LossKind::soft_pnl>);
vx::Define d_z_obj("NormalizedPNLLoss", "objective", "self, y_pred, dataset",
                   &objective<vl::LossKind::normalized_pnl>);
vx::Define d_p_feval("PNLLoss", "feval", "self, y_pred, dataset", &feval<vl::LossKind::pnl>);
vx::Define d_s_feval("SoftPNLLoss", "feval", "self, y_pred, dataset", &feval<vl::LossKind::soft_pnl>);
vx::Define d_z_feval("NormalizedPNLLoss", "feval", "self, y_pred, dataset", &feval<vl::LossKind::normalized_pnl>);

}  // namespace
