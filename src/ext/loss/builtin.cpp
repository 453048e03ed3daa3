// BuiltinLoss: LightGBM's own regression objectives behind the loss
// interface. LightGBM computes the gradients; the class gives the analytical
// initial score of each objective and the loss that scores predictions.
#include "ext/loss/arrays.h"

#include "core/losses/builtin.h"

namespace {

namespace vl = vcore::losses;

// Every alias of the squared-error objective, including the root variants, which share its initial
// score and loss here.
const char* const kL2[] = {"regression", "regression_l2", "l2", "mean_squared_error", "mse",
                           "l2_root", "root_mean_squared_error", "rmse"};
const char* const kL1[] = {"regression_l1", "l1", "mean_absolute_error", "mae"};

template <size_t N>
bool among(py::handle name, const char* const (&names)[N]) {
    // A linear scan comparing the name to each alias as text.
    for (const char* n : names)
        if (vx::is_text(name, n)) return true;
    return false;
}

py::object init(vx::Args a) {
    py::handle self = a[0], params = a[1];
    // Each key is looked up in the mapping, so a missing key raises the mapping's lookup error.
    py::object objective = params[py::str("objective")];
    py::object alpha = params[py::str("alpha")];
    py::object fair_c = params[py::str("fair_c")];
    py::list bounds;
    bounds.append(py::make_tuple(py::none(), py::none()));
    // The base is set up with the lower-cased objective as its name, the analytical method, one
    // unbounded bound pair, the shared flag, and one prediction and one signal.
    vx::unit("_loss", "Loss").attr("__init__")(self, objective.attr("lower")(), "analytical", bounds, a[2], 1, 1);
    py::setattr(self, "alpha", alpha);
    py::setattr(self, "fair_c", fair_c);
    py::setattr(self, "objective", objective);
    // feval is None, so training uses LightGBM's built-in metric.
    py::setattr(self, "feval", py::none());
    return py::none();
}
vx::Define d_init("BuiltinLoss", "__init__", "self, training_params, is_init_score_shared", &init);

py::object init_score_analytical(vx::Args a) {
    py::handle self = a[0], y_true = a[1], weight = a[2];
    py::object name = self.attr("name");
    // Squared error, huber and fair all start from the weighted label mean.
    if (among(name, kL2) || vx::is_text(name, "huber") || vx::is_text(name, "fair")) {
        return vx::loss::float_list({vx::loss::LabelGroup(y_true, weight).mean(vl::Transform::identity)});
    }
    // The quantile routine needs weights, so missing weights become ones of the label length.
    py::object w = weight.is_none() ? vx::lib("np").attr("ones")(py::len(y_true)) : py::reinterpret_borrow<py::object>(weight);
    py::object quantile;
    // L1 uses the weighted median; quantile uses its own alpha.
    if (among(name, kL1)) quantile = py::float_(0.5);
    else if (vx::is_text(name, "quantile")) quantile = self.attr("alpha");
    else
        throw py::value_error(
            "only support regression, regression_l2, l2, mean_squared_error, mse, l2_root, root_mean_squared_error, "
            "rmse, huber, fair, regression_l1, l1, mean_absolute_error, mae and quantile");
    py::list out;
    out.append(self.attr("calculate_weighted_quantile")(y_true, w, quantile));
    return std::move(out);
}
vx::Define d_analytical("BuiltinLoss", "calculate_init_score_analytical", "self, y_true, weight",
                        &init_score_analytical);

py::object calculate_loss(vx::Args a) {
    py::handle self = a[0];
    py::object name = self.attr("name");
    // quantile is the default, so any name matched by none of the tests below is scored as
    // quantile.
    vl::BuiltinParams p{vl::BuiltinKind::quantile};
    if (among(name, kL2)) p.kind = vl::BuiltinKind::l2;
    else if (vx::is_text(name, "huber")) p.kind = vl::BuiltinKind::huber;
    else if (vx::is_text(name, "fair")) p.kind = vl::BuiltinKind::fair;
    else if (among(name, kL1)) p.kind = vl::BuiltinKind::l1;
    // Only huber and quantile read alpha, and only fair reads fair_c, so the other settings may be
    // None.
    if (p.kind == vl::BuiltinKind::huber || p.kind == vl::BuiltinKind::quantile)
        p.alpha = vx::loss::number(self.attr("alpha"));
    if (p.kind == vl::BuiltinKind::fair) p.fair_c = vx::loss::number(self.attr("fair_c"));
    vx::loss::Held xh;
    // Built-in objectives predict one value per row.
    vl::Outputs x = vx::loss::outputs(a[1], 1, xh, "predictions");
    vx::loss::Labelled d = vx::loss::labelled(a[2], xh.rows);
    vl::Evaluation e;
    {
        py::gil_scoped_release nogil;
        e = vl::builtin_loss(p, d.label, d.weight, x, d.rows);
    }
    // Zero-weight errors are raised after the GIL returns.
    vx::loss::check_weight_total(d.weight, e.weight);
    return py::float_(e.loss);
}
vx::Define d_loss("BuiltinLoss", "calculate_loss", "self, y_pred, dataset", &calculate_loss);

}  // namespace
